// Building a new version of a file from the old one: the chunks the old file already has are
// copied from it whole; inside the chunks it lacks, the blocks that the edit left as they were are
// copied from where they sit beside the chunks it has; everything else is fetched as byte ranges of
// the new file. Every chunk not copied whole is checked against its SHA-256 before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "launcher/chunk_index.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// The most a single range asks for: neighbouring missing bytes are fetched together up to this, so
// that the ranges of a large change can be in flight side by side and none needs much memory.
inline constexpr std::uint64_t largest_range = 2 * 1024 * 1024;

// One step of writing the new file in order: bytes copied from the old file, or a range of the
// new file fetched from the server.
struct DeltaStep {
  enum class Kind { Copy, Fetch };
  Kind kind = Kind::Copy;
  std::uint64_t from = 0;  // offset in the old file (Copy) or in the new file (Fetch)
  std::uint64_t length = 0;
  // A copy of whole chunks whose SHA-256 the old file was found to have: written unchecked. The
  // bytes of every other chunk are checked against its digest first.
  bool whole_chunks = false;
};

// The short digest of `length` bytes of the old file at `offset` (none if they can't be read).
using OldBlockDigest = std::function<std::optional<BlockDigest>(std::uint64_t offset, std::size_t length)>;

// The steps that make `wanted` out of an old file cut into `old_chunks`, in the new file's order.
// For a run of chunks the old file lacks, each block of the run is looked for in the old file at
// two places only: as far after the end of the copy before the run as it lies after the run's
// start, and as far before the start of the copy after the run as it lies before the run's end
// (the file's start and end stand for copies where there are none). That finds what an overwrite
// left and both sides of an insertion. Without `old_block`, whole chunks only. Neighbouring steps
// of a kind are joined: copies when they follow each other in the old file too, fetches up to
// largest_range.
std::vector<DeltaStep> plan_delta(const ChunkIndex& wanted, const std::vector<Chunk>& old_chunks,
                                  const OldBlockDigest& old_block = {});

// The bytes the steps fetch.
std::uint64_t fetched_bytes(const std::vector<DeltaStep>& steps);

// For each chunk of `wanted`, whether its bytes must be checked against its digest before they are
// written: all but those the steps copy whole.
std::vector<bool> chunks_to_check(const ChunkIndex& wanted, const std::vector<DeltaStep>& steps);

// Whether `bytes` are chunk `chunk` of the index.
bool chunk_matches(const ChunkIndex& index, std::size_t chunk, std::span<const std::byte> bytes);

// Checks a body of whole chunks [first, first + count) as it arrives, so that a wrong chunk is
// refused before the rest is waited for.
class ChunkChecker {
 public:
  ChunkChecker(const ChunkIndex& index, std::size_t first, std::size_t count);
  ~ChunkChecker();
  ChunkChecker(const ChunkChecker&) = delete;
  ChunkChecker& operator=(const ChunkChecker&) = delete;

  // An error names the chunk whose digest differs, or says the body is longer than the range.
  Result<void> add(std::span<const std::byte> bytes);
  // Whether every chunk has arrived (and matched).
  bool complete() const { return next_ == end_; }

 private:
  Result<void> close_chunk();

  const ChunkIndex& index_;
  std::size_t next_;
  std::size_t end_;
  std::uint64_t in_chunk_ = 0;  // bytes of chunk next_ so far
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ortavine::launcher
