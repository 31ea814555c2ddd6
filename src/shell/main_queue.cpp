#include "shell/main_queue.hpp"

namespace ortavine::shell {

void MainQueue::post(std::function<void()> work) {
  bool was_idle;
  {
    std::lock_guard lock(mutex_);
    was_idle = items_.empty() && !draining_;
    items_.push_back(std::move(work));
  }
  if (was_idle) wake_();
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
    dropped.swap(items_);
  }
}

}  // namespace ortavine::shell
