// A stop signal shared by whoever owns a piece of work and whoever does it: the owner cancels once,
// the work polls `cancelled()` or registers a wake-up (to interrupt a wait) that runs on cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ortavine {

namespace detail {
struct CancelState {
  std::atomic<bool> cancelled = false;
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void()>> wakes;
};
}  // namespace detail

class CancelSignal {
 public:
  // Removes its wake-up when destroyed; after that the wake-up never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    ~Registration() { reset(); }

    void reset() {
      if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        state->wakes.erase(id_);
      }
      state_.reset();
    }

   private:
    friend class CancelSignal;
    std::weak_ptr<detail::CancelState> state_;
    std::uint64_t id_ = 0;
  };

  CancelSignal() : state_(std::make_shared<detail::CancelState>()) {}

  // Copies share one signal.
  CancelSignal(const CancelSignal&) = default;
  CancelSignal& operator=(const CancelSignal&) = default;

  bool cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  // Sets the signal and runs every registered wake-up once, on this thread. Later calls do nothing.
  // The wake-ups run under the signal's lock, so once a Registration is gone its wake-up is neither
  // running nor will it run.
  void cancel() const {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, wake] : state_->wakes) wake();
    state_->wakes.clear();
  }

  // Runs `wake` when the signal is set, at once (on this thread) when it already is. The wake-up
  // must be quick, must not block and must not touch this signal: it only interrupts a wait.
  [[nodiscard]] Registration on_cancel(std::function<void()> wake) const {
    Registration registration;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->cancelled.load(std::memory_order_acquire)) {
        registration.state_ = state_;
        registration.id_ = ++state_->next_id;
        state_->wakes.emplace(registration.id_, std::move(wake));
        return registration;
      }
    }
    wake();
    return registration;
  }

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace ortavine
