// The application handle and windows of the WebKitGTK backend: the one web context, the windows
// by label, the bridge's native side, scheme handlers, events to pages, and the main-thread queue.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/main_queue.hpp"
#include "shell/worker_pool.hpp"

namespace ortavine::shell::gtk {

class GtkApp;

class GtkWebWindow : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  GtkWebWindow(GtkApp& app, WindowSettings settings);
  ~GtkWebWindow() override;

  const std::string& label() const override { return settings_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> close() override;
  void on_window_event(std::function<void(const WindowEvent&)> listener) override;

  // Main thread only.
  void build(bool automation);
  void load(const std::string& url);
  WebKitWebView* web_view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  const std::string& secret() const { return secret_; }
  const std::string& dispatch_name() const { return dispatch_name_; }
  bool trusted_page() const;
  // Tells the listeners, then takes the window down (the way every close goes).
  void request_close();
  // Runs a script in the page's top frame, if the page is a trusted one.
  void run_in_page(const std::string& script);

 private:
  // Runs `operation` on the main thread (now, when already there); fails when the window is gone.
  Result<void> on_main(std::function<void(GtkWebWindow&)> operation);
  void fire(WindowEventKind kind);
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void handle_window_operation(const BridgeMessage& message, WebKitScriptMessageReply* reply);
  void handle_drag();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                                    gpointer self);

  GtkApp& app_;
  WindowSettings settings_;
  std::string secret_;
  std::string dispatch_name_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> gone_ = false;
  bool closing_ = false;
  bool minimized_ = false;
  // The last primary-button press on the web view that has not been released yet.
  bool press_held_ = false;
  guint32 press_time_ = 0;
  double press_root_x_ = 0, press_root_y_ = 0;
  std::vector<std::function<void(const WindowEvent&)>> listeners_;
};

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
  CancelSignal cancel_signal() const override { return cancel_; }

  // Used by the windows (main thread).
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  const AppConfig& config() const { return config_; }
  WebKitWebContext* context() const { return context_.get(); }
  JSCContext* reply_context() const { return reply_context_.get(); }
  bool automation() const { return config_.automation; }
  void emit_to(std::string_view label, std::string_view event, const std::string& payload_json);
  void window_destroyed(const std::string& label);
  WebKitWebView* take_automation_view();

 private:
  Result<std::shared_ptr<Window>> create_window_on_main(const WindowSettings& settings);
  void serve_packaged(WebKitURISchemeRequest* request);
  void serve_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request);
  void trust_extra_ca();

 public:
  // Allows `certificate` for `host` when the extra root vouches for it (main thread).
  bool allow_if_vouched(GTlsCertificate* certificate, const std::string& host, guint16 port);

 private:
  AppConfig config_;
  std::thread::id main_thread_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<JSCContext> reply_context_;
  GObjectPtr<GTlsCertificate> extra_ca_;
  MainQueue main_queue_;
  CancelSignal cancel_;
  std::atomic<bool> quitting_ = false;
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
  bool automation_view_taken_ = false;
  std::unique_ptr<WorkerPool> pool_;  // last, so tasks stop before the rest goes
};

}  // namespace ortavine::shell::gtk
