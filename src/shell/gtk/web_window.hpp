// One window of the WebKitGTK backend: a GTK toplevel holding one web view, its settings, its
// events and drag, and the native side of its page's bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/window_base.hpp"

namespace ortavine::shell::gtk {

class GtkApp;

class GtkWebWindow : public WindowBase {
 public:
  GtkWebWindow(GtkApp& app, WindowSettings settings);
  ~GtkWebWindow() override;

  const std::string& label() const override { return settings_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> close() override;

  // Main thread only.
  void build(bool automation);
  void load(const std::string& url);
  WebKitWebView* web_view() const { return view_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  bool trusted_page() const;
  void deliver(std::string_view kind, std::uint64_t id, const std::string& data_json) override;

 private:
  std::shared_ptr<GtkWebWindow> shared_from_this() {
    return std::static_pointer_cast<GtkWebWindow>(WindowBase::shared_from_this());
  }
  // Runs `operation` on the main thread (now, when already there); fails when the window is gone.
  Result<void> on_main(std::function<void(GtkWebWindow&)> operation);
  void take_down() override;
  void build_view(bool automation);
  void run_in_page(const std::string& script);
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
  bool minimized_ = false;
  // The last primary-button press on the web view that has not been released yet.
  bool press_held_ = false;
  guint32 press_time_ = 0;
  double press_root_x_ = 0, press_root_y_ = 0;
};

}  // namespace ortavine::shell::gtk
