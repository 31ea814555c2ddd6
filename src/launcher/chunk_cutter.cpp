#include "launcher/chunk_cutter.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/file_reader.hpp"

namespace ortavine::launcher {

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed). Publisher and launcher must cut
// alike, so these may never change: a changed table only costs the next update its savings, but
// every old index would then match nothing.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x4f72746176696e65;  // "Ortavine"
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr auto gear = make_gear();

// A gear hash's bit k depends on the last k + 1 bytes only, so the masks test the top bits, which
// see the last 64. Before the average a cut needs two more zero bits than after it: the sizes
// gather around the average instead of spreading like a plain geometric distribution.
constexpr std::uint64_t top_bits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr int average_bits = 16;  // 2^16 = average_chunk_size
static_assert(std::size_t{1} << average_bits == average_chunk_size);
constexpr std::uint64_t mask_before_average = top_bits(average_bits + 2);
constexpr std::uint64_t mask_after_average = top_bits(average_bits - 2);

}  // namespace

std::size_t chunk_length(std::span<const std::byte> data) {
  const std::size_t size = data.size();
  if (size <= min_chunk_size) return size;
  const std::size_t normal = std::min(size, average_chunk_size);
  const std::size_t end = std::min(size, max_chunk_size);
  std::uint64_t hash = 0;
  std::size_t i = min_chunk_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + gear[static_cast<unsigned char>(data[i])];
    if ((hash & mask_before_average) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + gear[static_cast<unsigned char>(data[i])];
    if ((hash & mask_after_average) == 0) return i + 1;
  }
  return end;
}

Result<void> chunk_file(const std::filesystem::path& path, const ChunkFound& found) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return Error(reader.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context) return Error("SHA-256 is not available");
  // Several maximal chunks per read, so that the file is read in large pieces; what is left of the
  // buffer after the last whole chunk moves to its front before the next read.
  std::vector<std::byte> buffer(4 * max_chunk_size);
  std::size_t begin = 0;
  std::size_t filled = 0;
  bool at_end = false;
  std::uint64_t offset = 0;
  for (;;) {
    if (!at_end && filled - begin < max_chunk_size) {
      std::memmove(buffer.data(), buffer.data() + begin, filled - begin);
      filled -= begin;
      begin = 0;
      while (!at_end && filled < buffer.size()) {
        auto n = reader->read(std::span(buffer).subspan(filled));
        if (!n) return Error(n.error());
        if (*n == 0) at_end = true;
        filled += *n;
      }
    }
    if (begin == filled) return {};
    const std::size_t length = chunk_length(std::span(buffer).subspan(begin, filled - begin));
    Chunk chunk;
    chunk.offset = offset;
    chunk.length = static_cast<std::uint32_t>(length);
    unsigned int digest_length = 0;
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), buffer.data() + begin, length) != 1 ||
        EVP_DigestFinal_ex(context.get(), chunk.sha256.data(), &digest_length) != 1) {
      return Error("SHA-256 is not available");
    }
    if (auto taken = found(chunk, std::span(buffer).subspan(begin, length)); !taken) return taken;
    begin += length;
    offset += length;
  }
}

std::array<unsigned char, 4> short_digest(std::span<const std::byte> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::array<unsigned char, 4> out{};
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

}  // namespace ortavine::launcher
