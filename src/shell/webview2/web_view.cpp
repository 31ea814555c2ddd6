// The web view inside a window and the native side of its page's bridge: the injected script, the
// messages a page sends (commands, window operations, events, the link opener, plugin calls) and
// what goes back to the page (replies, events, channel messages), all through web messages.
#include <windows.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "shell/access_rules.hpp"
#include "shell/bridge_messages.hpp"
#include "shell/webview2/scheme_serving.hpp"
#include "shell/webview2/webview2_app.hpp"

namespace ortavine::shell::webview2 {

// What a page sends keeps its members' order on its way to other pages.
using json = nlohmann::ordered_json;

namespace {

std::string web_view_source(ICoreWebView2* web_view) {
  CoTaskString source;
  if (!web_view || FAILED(web_view->get_Source(source.put()))) return "";
  return platform::utf8_text(source.get());
}

// The scheme of a request the web view hands over ("app", "game"), lower case.
std::string scheme_of(const std::string& uri) {
  auto colon = uri.find(':');
  std::string scheme = colon == std::string::npos ? "" : uri.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

void Webview2Window::create_web_view() {
  std::weak_ptr<Webview2Window> weak = shared_from_this();
  auto completed = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [weak](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
        auto self = weak.lock();
        if (!self || self->gone_) {
          // The window went before its web view came: the web view goes too.
          if (SUCCEEDED(result) && controller) controller->Close();
          return S_OK;
        }
        self->web_view_created(result, controller);
        return S_OK;
      });
  HRESULT started = app_.environment()->CreateCoreWebView2Controller(window_, completed.get());
  if (FAILED(started)) web_view_created(started, nullptr);
}

void Webview2Window::web_view_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (SUCCEEDED(result) && !controller) result = E_UNEXPECTED;
  if (SUCCEEDED(result)) {
    controller_ = ComPtr<ICoreWebView2Controller>(controller);
    result = set_up_web_view();
  }
  settled_ = true;
  if (FAILED(result)) {
    failure_ = "could not make the web view of the window `" + settings_.label + "`: " + hresult_text(result);
    std::fprintf(stderr, "%s\n", failure_->c_str());
    destroy();
    return;
  }
  fit_web_view();
  controller_->put_IsVisible(settings_.visible ? TRUE : FALSE);
  if (settings_.visible && settings_.focused)
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  load(settings_.url);
}

HRESULT Webview2Window::set_up_web_view() {
  if (HRESULT got = controller_->get_CoreWebView2(web_view_.put()); FAILED(got) || !web_view_) {
    return FAILED(got) ? got : E_UNEXPECTED;
  }
  const auto& config = app_.config();

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view_->get_Settings(settings.put())) && settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(config.automation ? TRUE : FALSE);
    // The page's `app-region: drag` areas become the window's caption: the system moves the
    // window by them, with its own snapping. Older runtimes lack it and the strip stays still.
    if (auto regions = settings.as<ICoreWebView2Settings9>())
      regions->put_IsNonClientRegionSupportEnabled(TRUE);
  }
  if (settings_.transparent) {
    if (auto controller2 = controller_.as<ICoreWebView2Controller2>()) {
      controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
    }
  }

  // The bridge, with the dispatch function's name kept apart from the message secret: the name is
  // visible to the page's scripts, the secret must not be.
  auto script = bridge_script(secret_, config.link_opener, BridgeTransport::WebView2);
  {
    auto name = dispatch_function_name(secret_);
    for (auto at = script.find(name); at != std::string::npos;
         at = script.find(name, at + dispatch_name_.size())) {
      script.replace(at, name.size(), dispatch_name_);
    }
  }
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [label = settings_.label](HRESULT result, LPCWSTR) -> HRESULT {
        if (FAILED(result)) {
          std::fprintf(stderr, "The bridge script of window `%s` was refused: %s\n", label.c_str(),
                       hresult_text(result).c_str());
        }
        return S_OK;
      });
  if (HRESULT scripted =
          web_view_->AddScriptToExecuteOnDocumentCreated(platform::wide_text(script).c_str(), added.get());
      FAILED(scripted)) {
    return scripted;
  }

  if (HRESULT filtered =
          web_view_->AddWebResourceRequestedFilter(L"app://*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      FAILED(filtered)) {
    return filtered;
  }
  for (const auto& [name, handler] : config.schemes) {
    auto filter = platform::wide_text(name + "://*");
    if (HRESULT filtered =
            web_view_->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(filtered)) {
      return filtered;
    }
  }

  std::weak_ptr<Webview2Window> weak = shared_from_this();
  auto* app = &app_;
  auto resources = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      [weak, app](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        if (!self || self->gone_ || !args) return S_OK;
        ComPtr<ICoreWebView2WebResourceRequest> request;
        CoTaskString uri;
        if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put())))
          return S_OK;
        auto scheme = scheme_of(platform::utf8_text(uri.get()));
        const auto& config = app->config();
        if (scheme == "app") {
          serve_packaged(config.packaged_files, app->environment(), args);
        } else if (auto found = config.schemes.find(scheme); found != config.schemes.end()) {
          serve_scheme(*app, found->second, args);
        }
        return S_OK;
      });
  if (HRESULT added_handler = web_view_->add_WebResourceRequested(resources.get(), &resource_token_);
      FAILED(added_handler)) {
    return added_handler;
  }

  // Only the top frame's messages reach the web view's own event; child frames speak to their
  // ICoreWebView2Frame, which nothing here listens to.
  auto messages = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        auto self = weak.lock();
        if (self && !self->gone_ && args) self->handle_message(args);
        return S_OK;
      });
  if (HRESULT added_handler = web_view_->add_WebMessageReceived(messages.get(), &message_token_);
      FAILED(added_handler)) {
    return added_handler;
  }

  auto new_windows = make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
      [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
        if (!args) return S_OK;
        // Whatever happens below, the engine opens no window of its own.
        args->put_Handled(TRUE);
        if (auto self = weak.lock(); self && !self->gone_) self->handle_new_window(args);
        return S_OK;
      });
  if (HRESULT added_handler = web_view_->add_NewWindowRequested(new_windows.get(), &new_window_token_);
      FAILED(added_handler)) {
    return added_handler;
  }

  if (app_.trust().has_extra_root()) {
    if (auto web_view14 = web_view_.as<ICoreWebView2_14>()) {
      auto certificates = make_handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
          [weak](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) -> HRESULT {
            auto self = weak.lock();
            if (self && !self->gone_ && args) self->handle_certificate_error(args);
            return S_OK;
          });
      if (SUCCEEDED(
              web_view14->add_ServerCertificateErrorDetected(certificates.get(), &certificate_token_))) {
        certificate_subscribed_ = true;
      }
    }
  }
  return S_OK;
}

void Webview2Window::release_web_view() {
  if (web_view_) {
    web_view_->remove_WebResourceRequested(resource_token_);
    web_view_->remove_WebMessageReceived(message_token_);
    web_view_->remove_NewWindowRequested(new_window_token_);
    if (certificate_subscribed_) {
      if (auto web_view14 = web_view_.as<ICoreWebView2_14>())
        web_view14->remove_ServerCertificateErrorDetected(certificate_token_);
      certificate_subscribed_ = false;
    }
  }
  web_view_.reset();
  if (controller_) controller_->Close();
  controller_.reset();
}

void Webview2Window::load(const std::string& url) {
  if (!web_view_) return;
  // A path is a packaged page; anything with a scheme ("game://...", "about:blank") is taken as it is.
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && url.find('/') > colon;
  auto target = has_scheme ? url : "app://localhost" + (url.starts_with("/") ? url : "/" + url);
  if (HRESULT navigated = web_view_->Navigate(platform::wide_text(target).c_str()); FAILED(navigated)) {
    std::fprintf(stderr, "Could not load %s in window `%s`: %s\n", target.c_str(), settings_.label.c_str(),
                 hresult_text(navigated).c_str());
  }
}

bool Webview2Window::trusted_page() const {
  return web_view_ && is_trusted_page(web_view_source(web_view_.get()));
}

void Webview2Window::post_to_page(const std::string& json_text) {
  // Web messages go to whatever document the web view shows; only a trusted one gets them.
  if (gone_ || !trusted_page()) return;
  web_view_->PostWebMessageAsJson(platform::wide_text(json_text).c_str());
}

void Webview2Window::deliver(std::string_view kind, std::uint64_t id, const std::string& data_json) {
  post_to_page("{\"dispatch\":" + json(std::string(kind)).dump() + ",\"id\":" + std::to_string(id) +
               ",\"data\":" + data_json + "}");
}

void Webview2Window::handle_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
  CoTaskString source_text;
  args->get_Source(source_text.put());
  auto uri = platform::utf8_text(source_text.get());
  // The page-side script sends its message as JSON text; an object sent as such is no message of its.
  CoTaskString message_text;
  HRESULT as_text = args->TryGetWebMessageAsString(message_text.put());
  std::string text = SUCCEEDED(as_text) ? platform::utf8_text(message_text.get()) : std::string();
  std::optional<std::uint64_t> reply_number;
  if (SUCCEEDED(as_text)) {
    auto envelope = json::parse(text, nullptr, false);
    if (envelope.is_object()) {
      if (auto reply = envelope.find("reply"); reply != envelope.end() && reply->is_number_unsigned()) {
        reply_number = reply->get<std::uint64_t>();
      }
    }
  }
  auto message =
      SUCCEEDED(as_text) ? parse_bridge_message(text) : Result<BridgeMessage>(Error("not JSON text"));
  std::string refusal;
  if (!is_trusted_page(uri)) {
    refusal = "the page is not a trusted one";
  } else if (!message) {
    refusal = message.error();
  } else if (!reply_number) {
    refusal = "the message has no reply number";
  } else if (message->secret != secret_) {
    refusal = "the message does not come from the page's top frame";
  }

  std::weak_ptr<Webview2Window> weak = shared_from_this();
  auto number = reply_number.value_or(0);
  std::function<void(std::string)> answer = [weak, number](std::string reply_text) {
    if (auto self = weak.lock()) {
      self->post_to_page("{\"reply\":" + std::to_string(number) + ",\"answer\":" + reply_text + "}");
    }
  };
  if (!refusal.empty()) {
    std::fprintf(stderr, "Refused a bridge message from %s: %s\n", uri.empty() ? "(no page)" : uri.c_str(),
                 refusal.c_str());
    // The caller learns nothing; the promise is settled only so it doesn't leak.
    if (reply_number) answer(reply_error("refused"));
    return;
  }

  const auto& kind = message->kind;
  if (kind == "drag") {
    // The system moves the window by the page's drag regions itself.
    answer(reply_value("null"));
  } else if (kind == "window") {
    handle_window_operation(*message, answer);
  } else {
    answer_bridge_message(app_, *message, weak, answer);
  }
}

void Webview2Window::handle_window_operation(const BridgeMessage& message,
                                             const std::function<void(std::string)>& answer) {
  const auto& op = message.name;
  if (auto allowed = check_access("window." + op); !allowed) return answer(reply_error(allowed.error()));
  auto args = json::parse(message.args_json, nullptr, false);
  auto flag = [](bool on) { return reply_value(on ? "true" : "false"); };
  HWND window = window_;
  UINT dpi = GetDpiForWindow(window);
  double scale = (dpi ? dpi : 96) / 96.0;
  LONG style_now = GetWindowLongW(window, GWL_STYLE);

  if (op == "close") {
    // Answer first: the page goes with its window.
    answer(reply_value("null"));
    app_.post_to_main([self = shared_from_this()] { self->request_close(); });
  } else if (op == "hide") {
    if (controller_) controller_->put_IsVisible(FALSE);
    ShowWindow(window, SW_HIDE);
    answer(reply_value("null"));
  } else if (op == "show") {
    ShowWindow(window, SW_SHOW);
    if (controller_) controller_->put_IsVisible(TRUE);
    answer(reply_value("null"));
  } else if (op == "minimize") {
    ShowWindow(window, SW_MINIMIZE);
    answer(reply_value("null"));
  } else if (op == "maximize") {
    ShowWindow(window, SW_MAXIMIZE);
    answer(reply_value("null"));
  } else if (op == "setFocus") {
    SetForegroundWindow(window);
    answer(reply_value("null"));
  } else if (op == "setDecorations") {
    if (!args.is_boolean()) return answer(reply_error("window.setDecorations needs true or false"));
    settings_.decorations = args.get<bool>();
    SetWindowLongW(window, GWL_STYLE, static_cast<LONG>(style() | (style_now & WS_VISIBLE)));
    SetWindowPos(window, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    answer(reply_value("null"));
  } else if (op == "title") {
    wchar_t title[512] = {};
    GetWindowTextW(window, title, 512);
    answer(reply_value(json(platform::utf8_text(title)).dump()));
  } else if (op == "isVisible") {
    answer(flag(IsWindowVisible(window)));
  } else if (op == "isFocused") {
    answer(flag(GetForegroundWindow() == window));
  } else if (op == "isDecorated") {
    answer(flag(settings_.decorations));
  } else if (op == "isResizable") {
    answer(flag((style_now & WS_THICKFRAME) != 0));
  } else if (op == "isMaximized") {
    answer(flag(IsZoomed(window)));
  } else if (op == "isMinimized") {
    answer(flag(IsIconic(window)));
  } else if (op == "isFullscreen") {
    answer(flag(settings_.fullscreen));
  } else if (op == "scaleFactor") {
    answer(reply_value(json(scale).dump()));
  } else if (op == "innerSize" || op == "outerSize") {
    RECT rect{};
    if (op == "innerSize") {
      GetClientRect(window, &rect);
    } else {
      GetWindowRect(window, &rect);
    }
    answer(reply_value(json{{"width", rect.right - rect.left}, {"height", rect.bottom - rect.top}}.dump()));
  } else if (op == "outerPosition" || op == "innerPosition") {
    RECT rect{};
    GetWindowRect(window, &rect);
    POINT origin{rect.left, rect.top};
    if (op == "innerPosition") {
      origin = POINT{0, 0};
      ClientToScreen(window, &origin);
    }
    answer(reply_value(json{{"x", origin.x}, {"y", origin.y}}.dump()));
  } else {
    answer(reply_error("window." + op + " is not available"));
  }
}

void Webview2Window::handle_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // No second web view window: a page that opens another origin's address asks the system's
  // browser, the way its links do, and only for what the player did and the opener allows.
  if (!app_.config().link_opener) return;
  BOOL by_player = FALSE;
  args->get_IsUserInitiated(&by_player);
  CoTaskString uri_text;
  if (FAILED(args->get_Uri(uri_text.put()))) return;
  auto uri = platform::utf8_text(uri_text.get());
  if (!by_player || !is_openable_url(uri) || !trusted_page()) {
    std::fprintf(stderr, "Refused to open a window for %s\n", uri.c_str());
    return;
  }
  ShellExecuteW(nullptr, L"open", uri_text.get(), nullptr, nullptr, SW_SHOWNORMAL);
}

void Webview2Window::handle_certificate_error(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
  CoTaskString uri;
  ComPtr<ICoreWebView2Certificate> certificate;
  if (FAILED(args->get_RequestUri(uri.put())) || FAILED(args->get_ServerCertificate(certificate.put())))
    return;
  auto host = https_host(platform::utf8_text(uri.get()));
  // Only a certificate the build's extra root vouches for passes; every other error stands.
  if (host && app_.trust().vouches_for(certificate.get(), *host)) {
    args->put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW);
  }
}

}  // namespace ortavine::shell::webview2
