/*
 * Brings window operations and new listeners to the main thread, where the listener list is used
 * without a lock, and lets a close request tell the listeners before the window is taken down.
 */
#include "shell/window_base.hpp"

#include "shell/app_base.hpp"

namespace ortavine::shell {

namespace {
constexpr char window_gone_text[] = "the window is closed";
}  // namespace

Result<void> WindowBase::run_on_main(std::function<void(WindowBase&)> operation) {
  if (gone_) return Error(window_gone_text);
  if (owner_.on_main_thread()) {
    operation(*this);
    return {};
  }
  // Success only means queued: if the window goes first, the operation is silently skipped.
  owner_.post_to_main([self = shared_from_this(), operation = std::move(operation)] {
    if (!self->gone_) operation(*self);
  });
  return {};
}

void WindowBase::on_window_event(std::function<void(const WindowEvent&)> listener) {
  if (owner_.on_main_thread()) {
    listeners_.push_back(std::move(listener));
    return;
  }
  owner_.post_to_main([self = shared_from_this(), listener = std::move(listener)]() mutable {
    self->listeners_.push_back(std::move(listener));
  });
}

void WindowBase::fire(WindowEventKind kind) {
  auto listeners = listeners_;  // a listener may subscribe another
  for (auto& listener : listeners) listener(WindowEvent{kind});
}

void WindowBase::request_close() {
  if (gone_ || closing_) return;
  // Set before the listeners run, so one that requests the close again changes nothing.
  closing_ = true;
  auto keep = shared_from_this();
  fire(WindowEventKind::CloseRequested);
  take_down();
}

}  // namespace ortavine::shell
