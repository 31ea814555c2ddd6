// The application handle of the WebView2 backend: the one environment and its schemes, its windows,
// the main-thread queue's wake-up through a message-only window, and the worker pool.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/app_base.hpp"
#include "shell/webview2/certificate_trust.hpp"
#include "shell/webview2/com.hpp"
#include "shell/webview2/runtime_loader.hpp"
#include "shell/webview2/web_window.hpp"

namespace ortavine::shell::webview2 {

class Webview2App : public AppBase {
 public:
  explicit Webview2App(AppConfig config);
  ~Webview2App() override;

  Result<void> run();

  void post_to_main(std::function<void()> work) override;
  Result<void> open_url(const std::string& url) override;

  // Set when the runtime could not be reached: the player is told in a message box.
  const std::optional<RuntimeFailure>& runtime_failure() const { return runtime_failure_; }

  // Used by the windows (main thread).
  ICoreWebView2Environment* environment() const { return environment_.get(); }
  const CertificateTrust& trust() const { return *trust_; }
  const wchar_t* window_class() const { return window_class_name; }
  // The monitor a new window opens on: that of the window the player used last, else the one
  // under the pointer.
  HMONITOR opening_monitor();
  // Runs `work` on the main thread even while the application ends, or drops it there: for COM
  // references held off the main thread, which must be released on it.
  void release_on_main(std::function<void()> work) { main_queue_.post(std::move(work)); }

  static constexpr wchar_t window_class_name[] = L"OrtavineWebView";

 private:
  Result<void> make_environment();
  std::shared_ptr<WindowBase> make_window(const WindowSettings& settings) override;
  Result<void> build_window(WindowBase& window, const WindowSettings& settings) override;
  void end_loop() override;
  // Runs the message loop until `done` holds or the loop is told to quit.
  void pump_until(const std::function<bool()>& done);
  void register_window_classes();
  static LRESULT CALLBACK queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  HWND queue_window_ = nullptr;
  ComPtr<ICoreWebView2Environment> environment_;
  std::unique_ptr<CertificateTrust> trust_;
  std::optional<RuntimeFailure> runtime_failure_;
  bool loop_ended_ = false;
};

}  // namespace ortavine::shell::webview2
