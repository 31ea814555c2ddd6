// What both backends' windows hold alike: the listeners to the window's events, and the close
// request that tells them before the window goes. A backend supplies the taking down itself and
// the way a message reaches its page.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace ortavine::shell {

class AppBase;

class WindowBase : public Window, public std::enable_shared_from_this<WindowBase> {
 public:
  explicit WindowBase(AppBase& app) : owner_(app) {}

  void on_window_event(std::function<void(const WindowEvent&)> listener) override;

  // Main thread only.
  // Tells the listeners, then takes the window down (the way every close goes).
  void request_close();
  // Hands `data_json` to the page-side script as an event (`kind` "event") or a channel message,
  // if the page is a trusted one.
  virtual void deliver(std::string_view kind, std::uint64_t id, const std::string& data_json) = 0;

 protected:
  // Runs `operation` on the main thread (now, when already there); fails when the window is gone.
  Result<void> run_on_main(std::function<void(WindowBase&)> operation);
  void fire(WindowEventKind kind);
  // Takes the window down once its close was requested and the listeners were told.
  virtual void take_down() = 0;

  std::atomic<bool> gone_ = false;
  bool closing_ = false;

 private:
  AppBase& owner_;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
};

}  // namespace ortavine::shell
