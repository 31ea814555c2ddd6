// Work posted to the main thread from any thread, carried out there in posting order. The backend
// supplies the wake-up (an idle source on GTK) and calls drain() on the main thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace ortavine::shell {

class MainQueue {
 public:
  // `wake` is called (from the posting thread) when the queue goes from empty to non-empty.
  explicit MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // False once the queue was discarded: the work is then destroyed at once, on the posting thread,
  // so whoever waits on what it holds (a promise) learns now that it will never run.
  bool post(std::function<void()> work);

  // Runs everything posted so far, and what those items post in turn, in order.
  void drain();

  // Drops everything not yet run (at the end of the event loop), destroying it outside the lock,
  // and refuses everything posted from then on.
  void discard();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  bool draining_ = false;
  bool discarded_ = false;
};

}  // namespace ortavine::shell
