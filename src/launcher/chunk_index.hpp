// The chunk index of a game file: the file's content-defined chunks (chunk_cutter.hpp), each with its
// length, its SHA-256 and a short digest of each of its blocks, in order. The publishing tool writes
// one beside the manifest for every file large enough to be worth it, at /chunks/<the file's
// SHA-256>; the download reads it to fetch only what the old file in the cache lacks: whole chunks
// the old file has are copied, and inside a chunk it lacks, the blocks that an edit left as they were
// are copied too (delta.hpp).
//
// Format (integers little-endian):
//   "OCHX"            4 bytes, the magic
//   version           u32, 2
//   file size         u64, the sum of the lengths
//   chunk count       u32
//   chunk count times:
//     length          u32
//     SHA-256         32 bytes
//     block digests   4 bytes each, one per index_block_size bytes of the chunk from its start
//                     (the last block of a chunk may be shorter): the first 4 bytes of its SHA-256
// and nothing after. Every chunk is at most max_chunk_size long and, but for the last, at least
// min_chunk_size. Version 1 (no block digests) is no longer read: its file comes whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "launcher/chunk_cutter.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// Below this a file gets no index: fetching the index (a request of its own) and the chunk ranges
// would cost about as much as the whole file.
inline constexpr std::uint64_t smallest_indexed_file = 1024 * 1024;

// The blocks of a chunk whose short digests the index holds. Small enough that an edit costs little
// more than its own bytes; large enough that the digests cost a tenth of a percent of the file.
inline constexpr std::size_t index_block_size = 4096;

// A block's short digest only picks the place in the old file to copy it from; the chunk it belongs
// to is checked against its whole SHA-256 before it is written, so a false match costs a fetch,
// never a wrong byte. Four bytes make that one in four billion per place tried.
using BlockDigest = std::array<unsigned char, 4>;

constexpr std::size_t blocks_in(std::uint64_t chunk_length) {
  return static_cast<std::size_t>((chunk_length + index_block_size - 1) / index_block_size);
}

// The largest index read: the index of a 64 GiB file of average chunks (36 bytes per chunk, 4 per
// block and one more block per chunk for its short last one). Beyond it the file comes whole, so
// that a wrong or hostile index can't make the launcher hold an unbounded list.
inline constexpr std::size_t largest_index = 104 * 1024 * 1024;

struct ChunkIndex {
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;               // offsets follow from the lengths
  std::vector<BlockDigest> blocks;         // every chunk's, in order
  std::vector<std::uint32_t> first_block;  // of each chunk, in `blocks`

  // Appends a chunk and its blocks' digests, made from its bytes.
  void add(const Chunk& chunk, std::span<const std::byte> bytes);
};

std::string write_chunk_index(const ChunkIndex& index);

// Strict: the magic and version, lengths within the limits that add up to the file size, the count
// matching the bytes, nothing after the end. The error says what was wrong.
Result<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes);

// The index of the file at `path`, made with chunk_file.
Result<ChunkIndex> index_file(const std::filesystem::path& path);

}  // namespace ortavine::launcher
