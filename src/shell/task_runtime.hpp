// What the application's tasks run on and stop by: the worker pool and the cancel signal handed to
// every task. Ending it cancels what runs, drops what waits, and gives the running tasks a short
// while to notice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/cancellation.hpp"
#include "shell/worker_pool.hpp"

namespace ortavine::shell {

class TaskRuntime {
 public:
  // How long the end waits for running tasks: long enough for a cancelled transfer to return, short
  // enough that the process ends soon after its last window.
  static constexpr std::chrono::milliseconds end_bound{500};

  explicit TaskRuntime(std::size_t core_workers) : pool_(core_workers) {}

  // Tasks spawned after the end are dropped.
  void spawn(std::function<void()> task) { pool_.spawn(std::move(task)); }
  CancelSignal cancel_signal() const { return cancel_; }

  // Cancels, drops the queued tasks and waits up to `bound` for the running ones. Runs once; later
  // calls give the first one's answer. True when no task runs any more.
  bool end(std::chrono::milliseconds bound = end_bound) {
    std::call_once(ended_once_, [&] {
      cancel_.cancel();
      all_ended_ = pool_.stop(bound);
    });
    return all_ended_;
  }

  // Waits for the running tasks however long they take: the last step before what they use goes.
  void wait() { pool_.stop(std::chrono::milliseconds::max()); }

 private:
  CancelSignal cancel_;
  WorkerPool pool_;
  std::once_flag ended_once_;
  bool all_ended_ = false;
};

}  // namespace ortavine::shell
