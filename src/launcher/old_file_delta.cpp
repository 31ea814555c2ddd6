/*
 * Finds out, on a worker thread, how much of an old local file can be reused for a new one
 * described by a chunk index. Samples of the old file are compared with the index first, and the
 * whole file is cut and planned only if a chunk matches or the file is too small to sample. Work
 * started with a digest also hashes the old file, while the index may still be on its way through
 * give_index. Worker and owner share the index and the result under one mutex.
 */
#include "launcher/old_file_delta.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <span>
#include <string_view>
#include <unordered_set>

#include "launcher/cache.hpp"

namespace ortavine::launcher {

namespace {

// Total for the whole process, never reset here. A file that is sampled and then cut has its
// sampled bytes counted twice.
std::atomic<std::uint64_t> bytes_cut = 0;

// A view into the chunk's own digest, not a copy: the chunk must outlive the key. The set of
// wanted digests below relies on `wanted` staying unchanged.
std::string_view digest_key(const Chunk& chunk) {
  return {reinterpret_cast<const char*>(chunk.sha256.data()), chunk.sha256.size()};
}

// clear() comes first because an earlier read that hit the end leaves the stream failed, and every
// later read would fail too. Fewer bytes than asked for count as failure.
bool read_at(std::ifstream& file, std::uint64_t offset, std::span<std::byte> into) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(
      file.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size())));
}

// Whether any chunk cut from the samples is one of `wanted`'s. Samples of a file too small to
// leave most of it unread count as found: the whole cut that follows decides.
Result<bool> samples_share_chunks(const std::filesystem::path& old, std::uint64_t old_size,
                                  const ChunkIndex& wanted, const CancelSignal& stop) {
  // Dividing by twice the sample size keeps the samples to at most half of the file. Fewer than
  // two are not worth taking and would also make the divisor `count - 1` below zero or negative.
  const std::size_t count = std::min<std::uint64_t>(old_file_samples, old_size / (2 * old_file_sample_size));
  if (count < 2) return true;
  std::unordered_set<std::string_view> wanted_digests;
  wanted_digests.reserve(wanted.chunks.size());
  for (const Chunk& chunk : wanted.chunks) wanted_digests.insert(digest_key(chunk));
  std::ifstream file(old, std::ios::binary);
  if (!file) return Error("the old file can't be read");
  std::vector<std::byte> sample(old_file_sample_size);
  for (std::size_t s = 0; s < count; ++s) {
    if (stop.cancelled()) return Error("cancelled");
    // Spreads the samples evenly, the first at offset 0 and the last ending exactly at the end of
    // the file. With 5 samples of size S in a file of 10 S, they start at 0, 2.25 S, 4.5 S, 6.75 S
    // and 9 S.
    const std::uint64_t at = (old_size - sample.size()) * s / (count - 1);
    if (!read_at(file, at, sample)) return Error("the old file can't be read");
    bytes_cut += sample.size();
    // In the last sample a short remainder is a real final chunk, so it is cut and compared too.
    const bool to_the_end = at + sample.size() == old_size;
    std::span<const std::byte> left(sample);
    // The first cut of a sample is where the sample happened to begin, not one of the file's.
    bool first = at > 0;
    while (!left.empty()) {
      if (!to_the_end && left.size() < max_chunk_size) break;  // the chunk may go on past the sample
      const std::size_t length = chunk_length(left);
      if (!first) {
        Chunk chunk;
        unsigned int digest_length = 0;
        if (EVP_Digest(left.data(), length, chunk.sha256.data(), &digest_length, EVP_sha256(), nullptr) != 1)
          return Error("SHA-256 is not available");
        if (wanted_digests.contains(digest_key(chunk))) return true;
      }
      first = false;
      left = left.subspan(length);
    }
  }
  return false;
}

// Cuts the whole old file and plans the new one from its chunks and blocks.
Result<std::vector<DeltaStep>> cut_and_plan(const std::filesystem::path& old, const ChunkIndex& wanted,
                                            const CancelSignal& stop) {
  std::vector<Chunk> old_chunks;
  auto cut = chunk_file(old, [&](const Chunk& chunk, std::span<const std::byte>) -> Result<void> {
    // Checked at each chunk, so a cancel ends the cut without reading the rest of the file.
    if (stop.cancelled()) return Error("cancelled");
    bytes_cut += chunk.length;
    old_chunks.push_back(chunk);
    return {};
  });
  if (!cut) return Error(cut.error());

  std::ifstream file(old, std::ios::binary);
  if (!file) return Error("the old file can't be read");
  std::array<std::byte, index_block_size> block{};
  auto steps = plan_delta(wanted, old_chunks,
                          [&](std::uint64_t offset, std::size_t length) -> std::optional<BlockDigest> {
                            // The one buffer is reused for every block, so `length` must not
                            // exceed index_block_size.
                            const auto bytes = std::span(block).first(length);
                            if (!read_at(file, offset, bytes)) return std::nullopt;
                            return short_digest(bytes);
                          });
  // The block reads above don't look at the stop signal, so a cancel during planning is noticed
  // here.
  if (stop.cancelled()) return Error("cancelled");
  // With nothing in common the ranges would only add requests to the whole file.
  if (fetched_bytes(steps) >= wanted.file_size) steps.clear();
  return steps;
}

}  // namespace

std::uint64_t old_file_bytes_cut() { return bytes_cut.load(); }

// An empty list is a success: nothing of the old file is worth using.
Result<std::vector<DeltaStep>> plan_from_old_file(const std::filesystem::path& old, const ChunkIndex& wanted,
                                                  const CancelSignal& stop) {
  std::error_code error;
  const std::uint64_t old_size = std::filesystem::file_size(old, error);
  if (error) return Error("the old file can't be read");
  auto shared = samples_share_chunks(old, old_size, wanted, stop);
  if (!shared) return Error(shared.error());
  if (!*shared) return std::vector<DeltaStep>{};
  return cut_and_plan(old, wanted, stop);
}

// The caller's cancel is passed on to stop_, so the destructor can stop this work without
// cancelling the caller's signal. The worker captures `this`, so the object must stay where it is
// until the thread is joined.
PlanInBackground::PlanInBackground(std::filesystem::path old, std::shared_ptr<const ChunkIndex> wanted,
                                   const CancelSignal& cancel, std::function<void()> done)
    : stop_on_cancel_(cancel.on_cancel([stop = stop_] { stop.cancel(); })) {
  start(
      [this, old = std::move(old), wanted = std::move(wanted)]() -> Result<OldFilePlan> {
        auto steps = plan_from_old_file(old, *wanted, stop_);
        if (!steps) return Error(steps.error());
        return OldFilePlan{.current = false, .steps = std::move(*steps)};
      },
      std::move(done));
}

PlanInBackground::PlanInBackground(std::filesystem::path old, std::string digest, const CancelSignal& cancel,
                                   std::function<void()> done)
    : stop_on_cancel_(cancel.on_cancel([stop = stop_] { stop.cancel(); })) {
  start([this, old = std::move(old), digest = std::move(digest)] { return settle(old, digest); },
        std::move(done));
}

void PlanInBackground::start(std::function<Result<OldFilePlan>()> work, std::function<void()> done) {
  thread_ = std::thread([this, work = std::move(work), done = std::move(done)] {
    auto planned = work();
    {
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(planned));
      changed_.notify_all();
    }
    // Runs on the worker with the mutex released, so it may call ready() or take(). It must not
    // destroy this object, because the destructor joins this very thread.
    if (done) done();
  });
}

// Hashes the old file and samples it in between, as soon as the index turns up. Samples that share
// nothing end the hash early; a matching digest makes the index unnecessary; otherwise it waits
// for the index and plans.
Result<OldFilePlan> PlanInBackground::settle(const std::filesystem::path& old, const std::string& digest) {
  std::error_code error;
  const std::uint64_t old_size = std::filesystem::file_size(old, error);
  if (error) return Error("the old file can't be read");
  std::shared_ptr<const ChunkIndex> wanted;
  bool sampled = false;
  bool differs = false;
  std::optional<std::string> failure;
  // Were the old file the new one, its chunks would be the index's: samples that share none settle
  // that it differs, and that nothing of it is worth keeping.
  const auto sample = [&](std::shared_ptr<const ChunkIndex> given) {
    // Set even for a null index, which means there is none, so the index is neither polled nor
    // waited for again.
    sampled = true;
    wanted = std::move(given);
    if (!wanted) return;
    auto shared = samples_share_chunks(old, old_size, *wanted, stop_);
    if (!shared) {
      failure = shared.error();
    } else {
      differs = !*shared;
    }
  };
  // Only the digest tells that the old file is the wanted one (an index could lie).
  auto hashed = compute_file_hash(old, [&] {
    if (stop_.cancelled()) return false;
    if (!sampled) {
      if (auto given = given_index(false)) sample(std::move(*given));
    }
    return !failure && !differs;
  });
  // These come before the check of `hashed`, because the callback stopped the hash on purpose and
  // the reason is kept here.
  if (failure) return Error(*failure);
  if (differs) return OldFilePlan{};
  if (!hashed) return Error(hashed.error());
  if (*hashed == digest) return OldFilePlan{.current = true, .steps = {}};
  if (!sampled) {
    auto given = given_index(true);
    // A waiting given_index comes back empty only when the work was stopped.
    if (!given) return Error("cancelled");
    sample(std::move(*given));
    if (failure) return Error(*failure);
  }
  if (!wanted || differs) return OldFilePlan{};
  auto steps = cut_and_plan(old, *wanted, stop_);
  if (!steps) return Error(steps.error());
  return OldFilePlan{.current = false, .steps = std::move(*steps)};
}

// The first call wins and later ones are ignored. A null pointer is a valid answer, "no index",
// and differs from an empty index_, which means "not known yet".
void PlanInBackground::give_index(std::shared_ptr<const ChunkIndex> wanted) {
  std::lock_guard lock(mutex_);
  if (index_) return;
  index_.emplace(std::move(wanted));
  changed_.notify_all();
}

std::optional<std::shared_ptr<const ChunkIndex>> PlanInBackground::given_index(bool wait) {
  std::unique_lock lock(mutex_);
  // The stop signal has no wake-up of its own here: look at it now and then.
  while (wait && !index_ && !stop_.cancelled()) changed_.wait_for(lock, std::chrono::milliseconds(50));
  return index_;
}

// Unsubscribes first, then stops the worker and waits for it, so the members it uses are still
// alive until it ends.
PlanInBackground::~PlanInBackground() {
  stop_on_cancel_.reset();
  stop_.cancel();
  thread_.join();
}

bool PlanInBackground::ready() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

// Blocks until the worker has stored a result, which a cancelled one does too, as an error. Call
// it once: the result is moved out, yet result_ still counts as filled.
Result<OldFilePlan> PlanInBackground::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return result_.has_value(); });
  return std::move(*result_);
}

}  // namespace ortavine::launcher
