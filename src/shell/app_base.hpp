// What both backends' application handles hold alike: the configuration, the windows by label, the
// main-thread queue, and the operations on them that no web view is part of. A backend supplies the
// queue's wake-up, makes and builds its own windows, ends its own event loop and opens links with
// its system.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/main_queue.hpp"
#include "shell/task_runtime.hpp"
#include "shell/window_base.hpp"

namespace ortavine::shell {

class AppBase : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_dir() const override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  void emit(std::string_view event, std::string payload_json) override;
  void spawn(std::function<void()> task) override;
  CancelSignal cancel_signal() const override { return tasks_.cancel_signal(); }
  void clean_up_before_exit() override;

  // False when a task was still running after the clean-up's bound: it still refers to this
  // application, which must then stay until the process ends.
  bool tasks_ended() const { return tasks_ended_; }

  // Used by the windows (main thread).
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const AppConfig& config() const { return config_; }
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json);
  void window_destroyed(const std::string& label);
  void window_focused(const std::string& label) { last_focused_ = label; }
  // Opens `url` with the system's handler for it; the failure is the system's reason.
  virtual Result<void> open_url(const std::string& url) = 0;

 protected:
  // `wake` is the main queue's wake-up (called from the posting thread).
  AppBase(AppConfig config, std::function<void()> wake);

  Result<std::shared_ptr<Window>> create_window_on_main(const WindowSettings& settings);
  // The rest of the run once the start-up window is there: the setup hook, then `event_loop` (the
  // backend's) while any window is open, with later starts handed over to it; then the clean-up.
  Result<void> run_event_loop(const std::function<void()>& event_loop);
  // The end of a backend's destructor: a task still running calls into the backend's part of this
  // application, so it must have returned before that part goes.
  void wait_for_tasks() { tasks_.wait(); }
  // The backend's window for `settings`, not built yet.
  virtual std::shared_ptr<WindowBase> make_window(const WindowSettings& settings) = 0;
  // Builds a window made by make_window(), once it is in the table under its label.
  virtual Result<void> build_window(WindowBase& window, const WindowSettings& settings) = 0;
  // Ends the event loop after the last window went.
  virtual void end_loop() = 0;

  AppConfig config_;
  std::thread::id main_thread_;
  MainQueue main_queue_;
  std::atomic<bool> quitting_ = false;
  std::atomic<bool> tasks_ended_ = true;
  std::string last_focused_;  // main thread
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowBase>, std::less<>> windows_;
  TaskRuntime tasks_;  // last, so tasks stop before the rest goes
};

}  // namespace ortavine::shell
