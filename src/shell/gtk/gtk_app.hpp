// The application handle of the WebKitGTK backend: the one web context and its schemes, the windows
// by label, events to pages, the main-thread queue and the worker pool.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/app_config.hpp"
#include "shell/gtk/certificate_trust.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/main_queue.hpp"
#include "shell/task_runtime.hpp"

namespace ortavine::shell::gtk {

class GtkApp : public AppHandle {
 public:
  explicit GtkApp(AppConfig config);
  ~GtkApp() override;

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

  // Used by the windows (main thread).
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const AppConfig& config() const { return config_; }
  WebKitWebContext* context() const { return context_.get(); }
  JSCContext* reply_context() const { return reply_context_.get(); }
  CertificateTrust& trust() { return *trust_; }
  bool automation() const { return config_.automation; }
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json);
  void window_destroyed(const std::string& label);
  void window_focused(const std::string& label) { last_focused_ = label; }
  // The monitor a new window opens on: that of the window the player used last, else the one
  // under the pointer.
  GdkMonitor* opening_monitor();
  WebKitWebView* take_automation_view();

 private:
  Result<std::shared_ptr<Window>> create_window_on_main(const WindowSettings& settings);
  Result<void> register_schemes();
  void set_preferred_languages();
  void allow_automation();
  void set_default_icon();

  AppConfig config_;
  std::thread::id main_thread_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<JSCContext> reply_context_;
  std::unique_ptr<CertificateTrust> trust_;
  MainQueue main_queue_;
  std::atomic<bool> quitting_ = false;
  std::atomic<bool> tasks_ended_ = true;
  std::string last_focused_;  // main thread
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
  bool automation_view_taken_ = false;
  TaskRuntime tasks_;  // last, so tasks stop before the rest goes
};

}  // namespace ortavine::shell::gtk
