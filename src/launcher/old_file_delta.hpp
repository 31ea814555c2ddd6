// Planning a delta reads the whole old file, cut and hashed: seconds for a large file. It runs on a
// thread of its own, so that the download's other transfers go on meanwhile, and it first cuts a
// few samples of the old file, so that an old file that shares nothing with the new one costs
// milliseconds before the whole file is fetched instead. The same samples settle whether a large
// old file is stale at all without reading the whole of it, when it shares nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// What an old file is worth to the update of its entry.
struct OldFilePlan {
  bool current = false;          // it is the wanted file already: nothing to fetch
  std::vector<DeltaStep> steps;  // the plan; none: fetch the whole file
};

// The steps that make `wanted` from the old file at `old` (plan_delta); none when the samples
// found nothing in common, or when the plan would fetch all of the file anyway, or when there is
// no index (`wanted` null). With `digest` given, the old file may still be the wanted one: unless
// the samples already show it differs, it is hashed first, and `current` when its SHA-256 (lowercase
// hex) is `digest`. Gives up with an error once `stop` is set, or when the old file can't be read.
Result<OldFilePlan> plan_from_old_file(const std::filesystem::path& old, const ChunkIndex* wanted,
                                       std::string_view digest, const CancelSignal& stop);

// The bytes of old files cut so far by this process, samples included: how much of an old file
// a plan read, for tests to see.
std::uint64_t old_file_bytes_cut();

// plan_from_old_file on a thread of its own, which gives up once `cancel` is set or this is
// destroyed, and calls `done` (on that thread) once the plan can be taken.
class PlanInBackground {
 public:
  PlanInBackground(std::filesystem::path old, std::shared_ptr<const ChunkIndex> wanted, std::string digest,
                   const CancelSignal& cancel, std::function<void()> done = {});
  ~PlanInBackground();
  PlanInBackground(const PlanInBackground&) = delete;
  PlanInBackground& operator=(const PlanInBackground&) = delete;

  bool ready() const;
  // Waits for the plan.
  Result<OldFilePlan> take();

 private:
  CancelSignal stop_;  // set by `cancel` or by the destructor
  CancelSignal::Registration stop_on_cancel_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<OldFilePlan>> result_;
  std::thread thread_;
};

}  // namespace ortavine::launcher
