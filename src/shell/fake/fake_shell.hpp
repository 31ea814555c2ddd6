// A shell without windows or web views for unit tests: it records every window request and every
// event, runs posted work and tasks at once on the calling thread, and can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace ortavine::shell {

class FakeApp;

class FakeWindow : public Window, public std::enable_shared_from_this<FakeWindow> {
 public:
  FakeWindow(FakeApp& app, WindowSettings settings) : app_(app), settings_(std::move(settings)) {}

  const std::string& label() const override { return settings_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> close() override;
  void on_window_event(std::function<void(const WindowEvent&)> listener) override;

  // Delivers an event to the listeners, as the main loop would; a CloseRequested closes the window after
  // them.
  void fire(WindowEventKind kind);

  const WindowSettings& settings() const { return settings_; }
  bool visible() const { return visible_; }
  bool focused() const { return focused_; }

  // Makes the next requests of this kind fail with `text` ("hide", "show", "focus", "close", "minimize").
  void fail(const std::string& operation, std::string text) { failures_[operation] = std::move(text); }

 private:
  Result<void> request(const std::string& operation);

  FakeApp& app_;
  WindowSettings settings_;
  bool visible_ = true;
  bool focused_ = false;
  std::map<std::string, std::string> failures_;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

class FakeApp : public AppHandle {
 public:
  explicit FakeApp(Result<std::filesystem::path> app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

  Result<std::filesystem::path> app_data_dir() const override { return app_data_dir_; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  void emit(std::string_view event, std::string payload_json) override;
  void post_to_main(std::function<void()> work) override { work(); }
  void spawn(std::function<void()> task) override { task(); }
  CancelSignal cancel_signal() const override { return cancel_; }

  // Adds a window as if the shell had made it at start-up.
  std::shared_ptr<FakeWindow> add_window(WindowSettings settings);
  std::shared_ptr<FakeWindow> window(std::string_view label);
  void remove_window(std::string_view label);

  // Makes create_window fail with `text` (in addition to the duplicate-label rule).
  void fail_create_window(std::string text) { create_failure_ = std::move(text); }

  // Every window request in order, as "<operation> <label>", e.g. "hide launcher", "create game".
  std::vector<std::string> requests() const;
  std::vector<EmittedEvent> events() const;

  void record(std::string entry);

 private:
  Result<std::filesystem::path> app_data_dir_;
  CancelSignal cancel_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::optional<std::string> create_failure_;
  std::vector<std::string> requests_;
  std::vector<EmittedEvent> events_;
};

}  // namespace ortavine::shell
