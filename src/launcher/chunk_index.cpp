/*
 * Builds, writes and reads the index of a file's chunks. index_file has chunk_file cut the file
 * and passes each chunk to ChunkIndex::add, which grows the chunk list, the flat list of block
 * digests and the positions that link the two. write_chunk_index flattens these to bytes, and
 * read_chunk_index rebuilds them, checking each length and count before relying on it. Offsets and
 * block positions are not written: reading derives them by adding up, so chunks must be added in
 * file order.
 */
#include "launcher/chunk_index.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

namespace ortavine::launcher {

namespace {

constexpr std::string_view magic = "OCHX";
constexpr std::uint32_t version = 2;
// Magic, version, file size and chunk count, 20 bytes in all. read_chunk_index takes its fields
// from the fixed positions 4, 8 and 16 that follow from this order.
constexpr std::size_t header_size = 4 + 4 + 8 + 4;
// Only the fixed part of an entry. The block digests come after it, so a chunk of 10000 bytes
// takes 36 + 3 * 4 = 48 bytes.
constexpr std::size_t entry_size = 4 + 32;
constexpr std::size_t block_digest_size = std::tuple_size_v<BlockDigest>;

// Shifts the lowest byte out first, so the bytes are the same whatever the machine's own byte
// order: a u32 of 2 becomes 02 00 00 00.
template <class T>
void put(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Checks no bounds: the caller must know that sizeof(T) bytes are there from `at` on.
template <class T>
T get(std::span<const std::byte> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(std::to_integer<T>(bytes[at + i]) << (8 * i));
  return value;
}

}  // namespace

// The chunk's own offset is replaced by the sum of the lengths added so far. `bytes` must be
// exactly chunk.length long, because blocks are counted from `bytes` here but from the length in
// write_chunk_index.
void ChunkIndex::add(const Chunk& chunk, std::span<const std::byte> bytes) {
  Chunk placed = chunk;
  placed.offset = file_size;
  chunks.push_back(placed);
  first_block.push_back(static_cast<std::uint32_t>(blocks.size()));
  for (std::size_t at = 0; at < bytes.size(); at += index_block_size)
    blocks.push_back(short_digest(bytes.subspan(at, std::min(index_block_size, bytes.size() - at))));
  file_size += chunk.length;
}

std::string write_chunk_index(const ChunkIndex& index) {
  std::string out(magic);
  put<std::uint32_t>(out, version);
  put<std::uint64_t>(out, index.file_size);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(index.chunks.size()));
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const Chunk& chunk = index.chunks[i];
    put<std::uint32_t>(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size());
    for (std::size_t b = 0; b < blocks_in(chunk.length); ++b) {
      const BlockDigest& digest = index.blocks[index.first_block[i] + b];
      out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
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
  // Every entry holds at least one block digest: a count beyond that is refused before anything is
  // made for it.
  if (count == 0 || count > (bytes.size() - header_size) / (entry_size + block_digest_size)) {
    return Error("the chunk index holds another number of chunks than it says");
  }
  index.chunks.resize(count);
  index.first_block.resize(count);
  // The count check above keeps this subtraction from wrapping: each chunk needs at least 36 + 4
  // bytes after the header, so the smallest index is 60 bytes.
  index.blocks.reserve((bytes.size() - header_size - count * entry_size) / block_digest_size);
  std::uint64_t offset = 0;
  std::size_t at = header_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count check allowed for one block per chunk, but longer chunks use more, so the room is
    // checked again for each entry. `at` can't pass the end, so the subtraction is sound.
    if (bytes.size() - at < entry_size)
      return Error("the chunk index holds another number of chunks than it says");
    Chunk& chunk = index.chunks[i];
    chunk.offset = offset;
    chunk.length = get<std::uint32_t>(bytes, at);
    const bool last = i + 1 == count;
    if (chunk.length == 0 || chunk.length > max_chunk_size || (!last && chunk.length < min_chunk_size)) {
      return Error("chunk " + std::to_string(i) + " of the chunk index has a length outside the limits");
    }
    std::memcpy(chunk.sha256.data(), bytes.data() + at + 4, chunk.sha256.size());
    at += entry_size;
    const std::size_t blocks = blocks_in(chunk.length);
    if ((bytes.size() - at) / block_digest_size < blocks) {
      return Error("the chunk index ends inside the block digests of chunk " + std::to_string(i));
    }
    index.first_block[i] = static_cast<std::uint32_t>(index.blocks.size());
    for (std::size_t b = 0; b < blocks; ++b, at += block_digest_size) {
      BlockDigest& digest = index.blocks.emplace_back();
      std::memcpy(digest.data(), bytes.data() + at, digest.size());
    }
    offset += chunk.length;
  }
  if (at != bytes.size()) return Error("the chunk index has bytes after its last chunk");
  // The lengths are the only source of the offsets, so the stored size is the one independent
  // check on them.
  if (offset != index.file_size) return Error("the chunk lengths don't add up to the file size");
  return index;
}

Result<ChunkIndex> index_file(const std::filesystem::path& path) {
  ChunkIndex index;
  auto made = chunk_file(path, [&](const Chunk& chunk, std::span<const std::byte> bytes) -> Result<void> {
    index.add(chunk, bytes);
    return {};
  });
  if (!made) return Error(made.error());
  return index;
}

}  // namespace ortavine::launcher
