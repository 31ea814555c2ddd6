// A shell without windows or web views for unit tests: it records every window request and every
// event, runs posted work and tasks at once on the calling thread, and can be told to fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/task_runtime.hpp"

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
  ~FakeApp() override;

  void post_to_main(std::function<void()> work) override { work(); }
  // At once on the calling thread, unless the app was given workers.
  void spawn(std::function<void()> task) override;
  CancelSignal cancel_signal() const override { return tasks_ ? tasks_->cancel_signal() : cancel_; }
  // As the shell does at its end: cancels, drops what waits, waits a short while for what runs.
  void clean_up_before_exit() override;

  // Runs tasks on the shell's own task runtime from now on, as the real shell does.
  void use_workers(std::size_t core_workers);
  int clean_ups() const { return clean_ups_; }
  // After a clean-up with workers: whether every task had returned within the shell's bound.
  bool tasks_ended() const { return tasks_ended_; }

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
  std::atomic<int> clean_ups_ = 0;
  std::atomic<bool> tasks_ended_ = true;
  std::unique_ptr<TaskRuntime> tasks_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::optional<std::string> create_failure_;
  std::vector<std::string> requests_;
  std::vector<EmittedEvent> events_;
};

}  // namespace ortavine::shell
