// Building a new version of a file from the old one: the chunks the old file already has are
// copied from it, the others are fetched as byte ranges of the new file, each checked against its
// digest in the chunk index as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "launcher/chunk_index.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// The most a single range asks for: neighbouring missing chunks are fetched together up to this,
// so that the ranges of a large change can be in flight side by side and none needs much memory.
inline constexpr std::uint64_t largest_range = 2 * 1024 * 1024;

// One step of writing the new file in order: bytes copied from the old file, or a range of the
// new file fetched from the server, covering the index's chunks [first_chunk, first_chunk + chunks).
struct DeltaStep {
  enum class Kind { Copy, Fetch };
  Kind kind = Kind::Copy;
  std::uint64_t from = 0;  // offset in the old file (Copy) or in the new file (Fetch)
  std::uint64_t length = 0;
  std::size_t first_chunk = 0;
  std::size_t chunks = 0;
};

// The steps that make `wanted` out of a file cut into `old_chunks`, in the new file's order.
// Neighbouring steps of a kind are joined: copies when they follow each other in the old file too,
// fetches up to largest_range.
std::vector<DeltaStep> plan_delta(const ChunkIndex& wanted, const std::vector<Chunk>& old_chunks);

// The bytes the steps fetch.
std::uint64_t fetched_bytes(const std::vector<DeltaStep>& steps);

// Checks the body of a Fetch step chunk by chunk as it arrives, so that a wrong chunk is refused
// before the rest of its range is waited for.
class ChunkChecker {
 public:
  ChunkChecker(const ChunkIndex& index, const DeltaStep& step);
  ~ChunkChecker();
  ChunkChecker(const ChunkChecker&) = delete;
  ChunkChecker& operator=(const ChunkChecker&) = delete;

  // An error names the chunk whose digest differs, or says the body is longer than the range.
  Result<void> add(std::span<const std::byte> bytes);
  // Whether every chunk of the step has arrived (and matched).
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
