// The application handle of the WebKitGTK backend: the one web context and its schemes, its windows,
// the main-thread queue's wake-up and the worker pool.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/app_base.hpp"
#include "shell/gtk/certificate_trust.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/web_window.hpp"

namespace ortavine::shell::gtk {

class GtkApp : public AppBase {
 public:
  explicit GtkApp(AppConfig config);
  ~GtkApp() override;

  Result<void> run();

  void post_to_main(std::function<void()> work) override;
  Result<void> open_url(const std::string& url) override;

  // Used by the windows (main thread).
  WebKitWebContext* context() const { return context_.get(); }
  JSCContext* reply_context() const { return reply_context_.get(); }
  CertificateTrust& trust() { return *trust_; }
  bool automation() const { return config_.automation; }
  // The monitor a new window opens on: that of the window the player used last, else the one
  // under the pointer.
  GdkMonitor* opening_monitor();
  WebKitWebView* take_automation_view();

 private:
  std::shared_ptr<WindowBase> make_window(const WindowSettings& settings) override;
  Result<void> build_window(WindowBase& window, const WindowSettings& settings) override;
  void end_loop() override;
  Result<void> register_schemes();
  void set_preferred_languages();
  void allow_automation();
  void set_default_icon();

  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<JSCContext> reply_context_;
  std::unique_ptr<CertificateTrust> trust_;
  bool automation_view_taken_ = false;
};

}  // namespace ortavine::shell::gtk
