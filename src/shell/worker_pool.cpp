#include "shell/worker_pool.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ortavine::shell {

namespace {
// The pool whose worker runs on this thread, so a task that stops its own pool doesn't wait for itself.
thread_local const void* current_pool = nullptr;
}  // namespace

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;   // a task or the stop for the workers
  std::condition_variable ended;  // a worker has left
  std::deque<std::function<void()>> tasks;
  std::size_t limit = 0;
  std::chrono::milliseconds linger{};
  std::size_t workers = 0;
  std::size_t idle = 0;  // workers free for a task, counted from their start
  bool stopping = false;
  // Every worker's thread stays joinable: a worker on its way out moves its own thread to `leaving`,
  // and whoever spawns or stops next joins it. So once `stop` has seen every worker end, none is
  // still running its thread's exit (the libraries' per-thread clean-up) when the process ends.
  std::map<std::size_t, std::thread> threads;
  std::vector<std::thread> leaving;
  std::size_t next_id = 0;

  // Under the lock, so the new worker counts before it can look. Throws std::system_error when the
  // system gives no thread, leaving the counts as they were.
  void start_worker(const std::shared_ptr<State>& self, bool core) {
    const std::size_t id = next_id;
    std::thread thread(work, self, core, id);
    ++next_id;
    ++workers;
    ++idle;
    threads.emplace(id, std::move(thread));
  }
  // Under the lock: the threads to join, once the lock is let go.
  std::vector<std::thread> take_leaving() { return std::exchange(leaving, {}); }

  // A worker that outlived a bounded stop may hold the last reference; its thread can't join itself.
  ~State() {
    for (auto& [id, thread] : threads) thread.detach();
    for (auto& thread : leaving) thread.detach();
  }
};

namespace {
void join_all(std::vector<std::thread> threads) {
  for (auto& thread : threads) thread.join();
}
}  // namespace

WorkerPool::WorkerPool(std::size_t core, std::size_t limit, std::chrono::milliseconds linger)
    : state_(std::make_shared<State>()) {
  if (core == 0) core = 1;
  state_->limit = std::max(core, limit);
  state_->linger = linger;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < core; ++i) state_->start_worker(state_, true);
}

WorkerPool::~WorkerPool() { stop(std::chrono::milliseconds::max()); }

void WorkerPool::spawn(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->tasks.push_back(std::move(task));
  // Every queued task beyond the free workers gets a worker of its own, while the limit allows.
  bool grow = state_->tasks.size() > state_->idle && state_->workers < state_->limit;
  if (grow) {
    try {
      state_->start_worker(state_, false);
    } catch (const std::system_error&) {
      grow = false;  // the task waits for a worker that is there
    }
  }
  auto left = state_->take_leaving();
  lock.unlock();
  if (!grow) state_->wake.notify_one();
  join_all(std::move(left));
}

bool WorkerPool::stop(std::chrono::milliseconds bound) {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->tasks);
  state_->wake.notify_all();
  // A dropped task may own things whose release takes locks of its own: release them unlocked.
  lock.unlock();
  dropped.clear();
  lock.lock();
  const std::size_t self = current_pool == state_.get() ? 1 : 0;
  auto all_ended = [&] { return state_->workers == self; };
  bool ended = true;
  if (bound == std::chrono::milliseconds::max()) {
    state_->ended.wait(lock, all_ended);
  } else {
    ended = state_->ended.wait_for(lock, bound, all_ended);
  }
  auto left = state_->take_leaving();
  lock.unlock();
  join_all(std::move(left));
  return ended;
}

std::size_t WorkerPool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

void WorkerPool::work(std::shared_ptr<State> state, bool core, std::size_t id) {
  current_pool = state.get();
  std::unique_lock lock(state->mutex);
  for (;;) {
    auto ready = [&] { return state->stopping || !state->tasks.empty(); };
    bool woken = true;
    if (core) {
      state->wake.wait(lock, ready);
    } else {
      woken = state->wake.wait_for(lock, state->linger, ready);
    }
    --state->idle;
    if (!woken || state->stopping) break;
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    // A task that throws must not take the worker (and with it the whole program) down.
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "A task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "A task failed\n");
    }
    task = nullptr;  // what the task holds goes before the worker counts as free
    lock.lock();
    ++state->idle;
  }
  --state->workers;
  // The thread was put in the map under the lock before this worker could take it.
  auto own = state->threads.extract(id);
  state->leaving.push_back(std::move(own.mapped()));
  state->ended.notify_all();
}

}  // namespace ortavine::shell
