// The application handle of the WebView2 backend: the one environment and its schemes, the windows
// by label, events to pages, the main-thread queue woken through a message-only window, and the
// worker pool.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/main_queue.hpp"
#include "shell/task_runtime.hpp"
#include "shell/webview2/certificate_trust.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/runtime_loader.hpp"
#include "shell/webview2/web_window.hpp"

namespace ortavine::shell::webview2 {

class Webview2App : public AppHandle {
 public:
  explicit Webview2App(AppConfig config);
  ~Webview2App() override;

  Result<void> run();

  Result<std::filesystem::path> app_data_dir() const override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) override;
  void emit(std::string_view event, std::string payload_json) override;
  void post_to_main(std::function<void()> work) override;
  void spawn(std::function<void()> task) override;
  CancelSignal cancel_signal() const override { return tasks_.cancel_signal(); }
  void clean_up_before_exit() override;

  // False when a task was still running after the clean-up's bound: it still refers to this
  // application, which must then stay until the process ends.
  bool tasks_ended() const { return tasks_ended_; }
  // Set when the runtime could not be reached: the player is told in a message box.
  const std::optional<RuntimeFailure>& runtime_failure() const { return runtime_failure_; }

  // Used by the windows (main thread).
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const AppConfig& config() const { return config_; }
  ICoreWebView2Environment* environment() const { return environment_.get(); }
  const CertificateTrust& trust() const { return *trust_; }
  const wchar_t* window_class() const { return window_class_name; }
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json);
  void window_destroyed(const std::string& label);
  void window_focused(const std::string& label) { last_focused_ = label; }
  // The monitor a new window opens on: that of the window the player used last, else the one
  // under the pointer.
  HMONITOR opening_monitor();
  // Runs `work` on the main thread even while the application ends, or drops it there: for COM
  // references held off the main thread, which must be released on it.
  void release_on_main(std::function<void()> work) { main_queue_.post(std::move(work)); }

  static constexpr wchar_t window_class_name[] = L"OrtavineWebView";

 private:
  Result<void> make_environment();
  Result<std::shared_ptr<Window>> create_window_on_main(const WindowSettings& settings);
  // Runs the message loop until `done` holds or the loop is told to quit.
  void pump_until(const std::function<bool()>& done);
  void register_window_classes();
  static LRESULT CALLBACK queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  AppConfig config_;
  std::thread::id main_thread_;
  HWND queue_window_ = nullptr;
  MainQueue main_queue_;
  ComPtr<ICoreWebView2Environment> environment_;
  std::unique_ptr<CertificateTrust> trust_;
  std::optional<RuntimeFailure> runtime_failure_;
  std::atomic<bool> quitting_ = false;
  std::atomic<bool> tasks_ended_ = true;
  bool loop_ended_ = false;
  std::string last_focused_;  // main thread
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Webview2Window>, std::less<>> windows_;
  TaskRuntime tasks_;  // last, so tasks stop before the rest goes
};

}  // namespace ortavine::shell::webview2
