// The chunk index comes from the content server (or anyone between): the reader must answer every
// input with an index or an error text, and an index it accepts must keep the limits, hold each
// chunk's blocks, and write back as the very bytes it was read from.
#include "launcher/chunk_index.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ortavine::launcher;
  const auto bytes = std::as_bytes(std::span(data, size));
  auto index = read_chunk_index(bytes);
  if (!index) {
    if (index.error().empty()) std::abort();
    return 0;
  }
  if (index->first_block.size() != index->chunks.size()) std::abort();
  std::uint64_t sum = 0;
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    const Chunk& chunk = index->chunks[i];
    if (chunk.offset != sum || chunk.length == 0 || chunk.length > max_chunk_size) std::abort();
    if (i + 1 < index->chunks.size() && chunk.length < min_chunk_size) std::abort();
    if (index->first_block[i] != blocks) std::abort();
    sum += chunk.length;
    blocks += blocks_in(chunk.length);
  }
  if (sum != index->file_size || blocks != index->blocks.size()) std::abort();
  const std::string again = write_chunk_index(*index);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
