// The chunk index of a game file: the file's content-defined chunks (chunk_cutter.hpp), each with its
// length and SHA-256, in order. The publishing tool writes one beside the manifest for every file
// large enough to be worth it, at /chunks/<the file's SHA-256>; the download reads it to fetch only
// the chunks that the old file in the cache lacks.
//
// Format (integers little-endian):
//   "OCHX"            4 bytes, the magic
//   version           u32, 1
//   file size         u64, the sum of the lengths
//   chunk count       u32
//   chunk count times: length u32, SHA-256 32 bytes
// and nothing after. Every chunk is at most max_chunk_size long and, but for the last, at least
// min_chunk_size.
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

// The largest index read: the index of a 64 GiB file of average chunks. Beyond it the file comes
// whole, so that a wrong or hostile index can't make the launcher hold an unbounded list.
inline constexpr std::size_t largest_index = 40 * 1024 * 1024;

struct ChunkIndex {
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;  // offsets follow from the lengths
};

std::string write_chunk_index(const ChunkIndex& index);

// Strict: the magic and version, lengths within the limits that add up to the file size, the count
// matching the bytes, nothing after the end. The error says what was wrong.
Result<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes);

// The index of the file at `path`, made with chunk_file.
Result<ChunkIndex> index_file(const std::filesystem::path& path);

}  // namespace ortavine::launcher
