// Content-defined chunking: where a file is cut into chunks depends only on the bytes near each cut,
// so inserting or removing bytes moves only the cuts around the change, and the chunks before and
// after it keep their contents (and their digests). A rolling gear hash picks the cuts, with the
// sizes normalised around the average in the manner of FastCDC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "platform/result.hpp"

namespace ortavine::launcher {

inline constexpr std::size_t min_chunk_size = 16 * 1024;
inline constexpr std::size_t average_chunk_size = 64 * 1024;
inline constexpr std::size_t max_chunk_size = 256 * 1024;

// The length of the chunk that begins `data`. `data` holds at least max_chunk_size bytes, or else
// everything that is left of the file (then the last chunk may be shorter than the minimum).
std::size_t chunk_length(std::span<const std::byte> data);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::array<unsigned char, 32> sha256{};
};

// Reads the file at `path` once, cutting it with chunk_length and handing each chunk, with its
// SHA-256 and its bytes, to `found` in order. Memory stays at one read buffer however large the
// file. An error of `found` stops the reading and is returned.
using ChunkFound = std::function<Result<void>(const Chunk&, std::span<const std::byte> bytes)>;
Result<void> chunk_file(const std::filesystem::path& path, const ChunkFound& found);

// The first four bytes of the SHA-256 of `bytes`: the short digest of a block (chunk_index.hpp).
std::array<unsigned char, 4> short_digest(std::span<const std::byte> bytes);

}  // namespace ortavine::launcher
