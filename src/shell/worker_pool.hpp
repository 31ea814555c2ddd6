// The shell's task runtime: worker threads taking tasks from one queue, so commands, scheme requests
// and updater calls run beside each other and never on the main thread. The pool grows while every
// worker is busy, so a task that waits on the network never holds back one that is ready to run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace ortavine::shell {

class WorkerPool {
 public:
  // `core` workers stay for the pool's life. While none of them is free a new worker is started for
  // each task, up to `limit` in all; those extra workers leave after `linger` without work.
  explicit WorkerPool(std::size_t core, std::size_t limit = 64,
                      std::chrono::milliseconds linger = std::chrono::seconds(10));
  // Drops the tasks still queued and waits for the running ones.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Does nothing once the pool has stopped.
  void spawn(std::function<void()> task);

  // Drops the queued tasks (unrun) and waits up to `bound` for the running ones, except the task
  // that calls it. True when every other worker has ended and its thread has been joined; the
  // workers still running then end on their own and take nothing down with them but what their
  // tasks hold.
  bool stop(std::chrono::milliseconds bound);

  std::size_t size() const;  // workers now

 private:
  struct State;
  static void work(std::shared_ptr<State> state, bool core, std::size_t id);

  std::shared_ptr<State> state_;
};

}  // namespace ortavine::shell
