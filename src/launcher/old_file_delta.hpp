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
// found nothing in common, or when the plan would fetch all of the file anyway. Gives up with an
// error once `stop` is set, or when the old file can't be read.
Result<std::vector<DeltaStep>> plan_from_old_file(const std::filesystem::path& old, const ChunkIndex& wanted,
                                                  const CancelSignal& stop);

// The bytes of old files cut so far by this process, samples included: how much of an old file
// a plan read, for tests to see.
std::uint64_t old_file_bytes_cut();

// Works out on a thread of its own what an old file is worth, giving up once `cancel` is set or
// this is destroyed, and calls `done` (on that thread) once the plan can be taken.
class PlanInBackground {
 public:
  // The old file is known to differ from the new one: plan_from_old_file.
  PlanInBackground(std::filesystem::path old, std::shared_ptr<const ChunkIndex> wanted,
                   const CancelSignal& cancel, std::function<void()> done = {});
  // The old file may be the new one, whose SHA-256 is `digest` (lowercase hex): it is hashed at
  // once, while the new file's index is on its way (give_index). The samples are cut as soon as the
  // index is given; sharing nothing with it settles that the file differs, and the rest of it is
  // not read. Else the digest decides: `current`, or the plan once the index is given.
  PlanInBackground(std::filesystem::path old, std::string digest, const CancelSignal& cancel,
                   std::function<void()> done = {});
  ~PlanInBackground();
  PlanInBackground(const PlanInBackground&) = delete;
  PlanInBackground& operator=(const PlanInBackground&) = delete;

  // The new file's index, or null when there is none (then a differing file is fetched whole).
  void give_index(std::shared_ptr<const ChunkIndex> wanted);

  bool ready() const;
  // Waits for the plan.
  Result<OldFilePlan> take();

 private:
  Result<OldFilePlan> settle(const std::filesystem::path& old, const std::string& digest);
  // The index once given (null: none); nothing when the plan is given up first.
  std::optional<std::shared_ptr<const ChunkIndex>> given_index(bool wait);
  void start(std::function<Result<OldFilePlan>()> work, std::function<void()> done);

  CancelSignal stop_;  // set by `cancel` or by the destructor
  CancelSignal::Registration stop_on_cancel_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::shared_ptr<const ChunkIndex>> index_;
  std::optional<Result<OldFilePlan>> result_;
  std::thread thread_;
};

}  // namespace ortavine::launcher
