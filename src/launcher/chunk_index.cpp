#include "launcher/chunk_index.hpp"

#include <cstring>
#include <string_view>

namespace ortavine::launcher {

namespace {

constexpr std::string_view magic = "OCHX";
constexpr std::uint32_t version = 1;
constexpr std::size_t header_size = 4 + 4 + 8 + 4;
constexpr std::size_t entry_size = 4 + 32;

template <class T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

template <class T>
T get(std::span<const std::byte> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(std::to_integer<T>(bytes[at + i]) << (8 * i));
  return value;
}

}  // namespace

std::string write_chunk_index(const ChunkIndex& index) {
  std::string out(magic);
  put<std::uint32_t>(out, version);
  put<std::uint64_t>(out, index.file_size);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (const Chunk& chunk : index.chunks) {
    put<std::uint32_t>(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
  }
  return out;
}

Result<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes) {
  if (bytes.size() < header_size) return Error("the chunk index is shorter than its header");
  if (bytes.size() > largest_index) return Error("the chunk index is larger than any this launcher reads");
  if (std::memcmp(bytes.data(), magic.data(), magic.size()) != 0) return Error("not a chunk index");
  if (const auto found = get<std::uint32_t>(bytes, 4); found != version) {
    return Error("chunk index version " + std::to_string(found) + " is not known");
  }
  ChunkIndex index;
  index.file_size = get<std::uint64_t>(bytes, 8);
  const std::uint64_t count = get<std::uint32_t>(bytes, 16);
  if (count == 0 || (bytes.size() - header_size) / entry_size != count ||
      (bytes.size() - header_size) % entry_size != 0) {
    return Error("the chunk index holds another number of chunks than it says");
  }
  index.chunks.resize(count);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = header_size + i * entry_size;
    Chunk& chunk = index.chunks[i];
    chunk.offset = offset;
    chunk.length = get<std::uint32_t>(bytes, at);
    const bool last = i + 1 == count;
    if (chunk.length == 0 || chunk.length > max_chunk_size || (!last && chunk.length < min_chunk_size)) {
      return Error("chunk " + std::to_string(i) + " of the chunk index has a length outside the limits");
    }
    std::memcpy(chunk.sha256.data(), bytes.data() + at + 4, chunk.sha256.size());
    offset += chunk.length;
  }
  if (offset != index.file_size) return Error("the chunk lengths don't add up to the file size");
  return index;
}

Result<ChunkIndex> index_file(const std::filesystem::path& path) {
  ChunkIndex index;
  auto made = chunk_file(path, [&](const Chunk& chunk) -> Result<void> {
    index.chunks.push_back(chunk);
    index.file_size += chunk.length;
    return {};
  });
  if (!made) return Error(made.error());
  return index;
}

}  // namespace ortavine::launcher
