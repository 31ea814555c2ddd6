// Planning a delta reads the whole old file, cut and hashed: seconds for a large file. It runs on a
// thread of its own, so that the download's other transfers go on meanwhile, and it first cuts a
// few samples of the old file, so that an old file that shares nothing with the new one costs
// milliseconds before the whole file is fetched instead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/chunk_index.hpp"
#include "launcher/delta.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// The samples: at most this many, each this long, evenly spread from the file's start to its end,
// and together at most half of the file (a smaller file is cut whole at once). Content-defined
// cuts fall in place again after the first cut inside a sample, so a sample whose later chunks
// are none of the new file's is a part of the old file that the new one doesn't share.
inline constexpr std::size_t old_file_samples = 16;
inline constexpr std::size_t old_file_sample_size = 512 * 1024;

// The steps that make `wanted` from the old file at `old` (plan_delta); none when the samples
// found nothing in common, or when the plan would fetch all of the file anyway. Gives up with an
// error once `stop` is set, or when the old file can't be read.
Result<std::vector<DeltaStep>> plan_from_old_file(const std::filesystem::path& old, const ChunkIndex& wanted,
                                                  const std::function<bool()>& stop);

// The bytes of old files cut so far by this process, samples included: how much of an old file
// a plan read, for tests to see.
std::uint64_t old_file_bytes_cut();

// plan_from_old_file on a thread of its own, which gives up once `cancel` is set or this is
// destroyed, and calls `done` (on that thread) once the plan can be taken.
class PlanInBackground {
 public:
  PlanInBackground(std::filesystem::path old, std::shared_ptr<const ChunkIndex> wanted, CancelSignal cancel,
                   std::function<void()> done = {});
  ~PlanInBackground();
  PlanInBackground(const PlanInBackground&) = delete;
  PlanInBackground& operator=(const PlanInBackground&) = delete;

  bool ready() const;
  // Waits for the plan.
  Result<std::vector<DeltaStep>> take();

 private:
  std::atomic<bool> abandoned_ = false;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<std::vector<DeltaStep>>> result_;
  std::thread thread_;
};

}  // namespace ortavine::launcher
