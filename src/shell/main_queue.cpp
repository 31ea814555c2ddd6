#include "shell/main_queue.hpp"

namespace ortavine::shell {

bool MainQueue::post(std::function<void()> work) {
  bool was_idle;
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock as discard() sets it: nothing slips in after the last drop.
    if (discarded_) return false;  // `work` is destroyed on the way out, after the lock
    was_idle = items_.empty() && !draining_;
    items_.push_back(std::move(work));
  }
  if (was_idle) wake_();
  return true;
}

void MainQueue::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        draining_ = false;
        return;
      }
      draining_ = true;
      work = std::move(items_.front());
      items_.pop_front();
    }
    work();
  }
}

void MainQueue::discard() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    dropped.swap(items_);
  }
}

}  // namespace ortavine::shell
