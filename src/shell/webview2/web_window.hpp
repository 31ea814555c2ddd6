// One window of the WebView2 backend: a Win32 window holding one controller and its web view, its
// settings and events, and the native side of its page's bridge.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/bridge.hpp"
#include "shell/webview2/com.hpp"
#include "shell/window_base.hpp"

namespace ortavine::shell::webview2 {

class Webview2App;

class Webview2Window : public WindowBase {
 public:
  Webview2Window(Webview2App& app, WindowSettings settings);
  ~Webview2Window() override;

  const std::string& label() const override { return settings_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> close() override;

  // Main thread only.
  // Makes the window and starts making its web view, which loads the window's page once it exists.
  Result<void> build();
  HWND handle() const { return window_; }
  // Whether making the web view has ended, and its failure if it failed.
  bool web_view_settled() const { return settled_; }
  const std::optional<std::string>& web_view_failure() const { return failure_; }
  bool trusted_page() const;
  // Takes the window down without asking the listeners (the application ends).
  void destroy();
  void deliver(std::string_view kind, std::uint64_t id, const std::string& data_json) override;

  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  std::shared_ptr<Webview2Window> shared_from_this() {
    return std::static_pointer_cast<Webview2Window>(WindowBase::shared_from_this());
  }
  // Runs `operation` on the main thread (now, when already there); fails when the window is gone.
  Result<void> on_main(std::function<void(Webview2Window&)> operation);
  void take_down() override;
  LRESULT handle_window_message(UINT message, WPARAM wparam, LPARAM lparam);
  DWORD style() const;
  void place();
  void fit_web_view();
  void destroyed();

  // The web view (web_view.cpp).
  void create_web_view();
  void web_view_created(HRESULT result, ICoreWebView2Controller* controller);
  HRESULT set_up_web_view();
  void load(const std::string& url);
  void post_to_page(const std::string& json_text);
  void handle_message(ICoreWebView2WebMessageReceivedEventArgs* args);
  void handle_window_operation(const BridgeMessage& message, const std::function<void(std::string)>& answer);
  void handle_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  void handle_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args);
  void release_web_view();

  Webview2App& app_;
  WindowSettings settings_;
  std::string secret_;
  std::string dispatch_name_;
  HWND window_ = nullptr;
  SIZE fixed_size_{};  // the size a window that can't be resized keeps
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> web_view_;
  EventRegistrationToken resource_token_{}, message_token_{}, new_window_token_{}, certificate_token_{};
  bool certificate_subscribed_ = false;
  bool settled_ = false;
  std::optional<std::string> failure_;
};

}  // namespace ortavine::shell::webview2
