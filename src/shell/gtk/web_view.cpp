// The web view inside a window and the native side of its page's bridge: the injected script, the
// messages a page sends (commands, window operations, events, the link opener, plugin calls) and
// what goes back to the page (replies, events, channel messages).
#include <cstdio>
#include <nlohmann/json.hpp>

#include "shell/access_rules.hpp"
#include "shell/bridge_messages.hpp"
#include "shell/gtk/certificate_trust.hpp"
#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/web_window.hpp"

namespace ortavine::shell::gtk {

// What a page sends keeps its members' order on its way to other pages.
using json = nlohmann::ordered_json;

namespace {

// The answer to a bridge message, sent on the main thread; the page-side script turns it into the
// promise's outcome.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  // Gives up the reference that handle_message took on the reply, so it must run exactly once per
  // message: a second call would touch a released reply, and a missing one would leave the page's
  // promise pending.
  GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  webkit_script_message_reply_unref(reply);
}

// Builds a guarded call, so a page that lacks the function ignores it. For example ("f", "event",
// 3, {"a":1}) becomes window["f"] && window["f"]("event",3,{"a":1}); where the name and kind are
// quoted through JSON. `data_json` is pasted in as it stands, so it must already be valid JSON;
// empty text would make the whole script a syntax error.
std::string js_call(const std::string& function, std::string_view kind, std::uint64_t id,
                    const std::string& data_json) {
  return "window[" + json(function).dump() + "] && window[" + json(function).dump() + "](" +
         json(std::string(kind)).dump() + "," + std::to_string(id) + "," + data_json + ");";
}

}  // namespace

// Sets up the content manager and its script before the view exists, because the view takes its
// manager only at construction. build() calls this before it sizes the view and adds it to the
// window.
void GtkWebWindow::build_view(bool automation) {
  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ortavine", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ortavine", G_CALLBACK(on_script_message),
                   this);
  // The injected script carries the message secret, so only pages matching these patterns receive
  // it. WebKit reads the list up to the closing null.
  const char* trusted[] = {"app://localhost/*", "game://localhost/*", nullptr};
  auto script = bridge_script(secret_, app_.config().link_opener);
  // Keep the dispatch function's name apart from the message secret: the name is visible to the
  // page's scripts, the secret must not be.
  {
    auto at = script.find(dispatch_function_name(secret_));
    while (at != std::string::npos) {
      script.replace(at, dispatch_function_name(secret_).size(), dispatch_name_);
      // The search resumes after the inserted name, so the replacement itself is never scanned
      // again. deliver() calls the page by the same `dispatch_name_`, so the two must stay in
      // step.
      at = script.find(dispatch_function_name(secret_), at + dispatch_name_.size());
    }
  }
  // Top frame only: an embedded frame never gets the secret, which is what lets handle_message
  // tell its messages apart. Injection at document start puts the bridge in place before the
  // page's own scripts run.
  auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, trusted, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(),
                                       "user-content-manager", manager, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  // The view holds its own reference to the manager by now; on_destroy reaches the manager through
  // the view to disconnect its handlers.
  g_object_unref(manager);
  GdkRGBA clear{0, 0, 0, 0};
  if (settings_.transparent) webkit_web_view_set_background_color(view_, &clear);

  // A certificate the build's extra root vouches for, met on a load, is allowed from then on; a
  // page that failed on it is loaded again.
  g_signal_connect(view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView* view, char* uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags, gpointer self) -> gboolean {
                     auto where = https_host(uri);
                     if (!where || !static_cast<GtkWebWindow*>(self)->app_.trust().allow_if_vouched(
                                       certificate, where->host, where->port)) {
                       // FALSE leaves the failure to WebKit's normal error handling; TRUE below
                       // marks it as dealt with, since a new load has begun.
                       return FALSE;
                     }
                     webkit_web_view_load_uri(view, uri);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(
      view_, "resource-load-started",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer self) {
        g_signal_connect(resource, "failed-with-tls-errors",
                         G_CALLBACK(+[](WebKitWebResource* failed, GTlsCertificate* certificate,
                                        GTlsCertificateFlags, gpointer trust) {
                           // Unlike the page load above, nothing is fetched again here: the
                           // resource that failed stays failed, and only later requests to that
                           // host and port benefit.
                           if (auto where = https_host(webkit_web_resource_get_uri(failed))) {
                             static_cast<CertificateTrust*>(trust)->allow_if_vouched(certificate, where->host,
                                                                                     where->port);
                           }
                         }),
                         // the application's trust, not the window: a resource may outlive its window
                         &static_cast<GtkWebWindow*>(self)->app_.trust());
      }),
      this);
}

void GtkWebWindow::load(const std::string& url) {
  // A path is a packaged page; anything with a scheme ("game://...", "about:blank") is taken as it is.
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && url.find('/') > colon;
  auto target = has_scheme ? url : "app://localhost" + (url.starts_with("/") ? url : "/" + url);
  webkit_web_view_load_uri(view_, target.c_str());
}

// False also before the first load, when the view has no address, and after on_destroy has cleared
// the view.
bool GtkWebWindow::trusted_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_trusted_page(uri);
}

void GtkWebWindow::run_in_page(const std::string& script) {
  // The page is judged at the moment of sending. A script meant for a page that is gone or not
  // trusted is dropped, not kept for a later one.
  if (gone_ || !trusted_page()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::deliver(std::string_view kind, std::uint64_t id, const std::string& data_json) {
  run_in_page(js_call(dispatch_name_, kind, id, data_json));
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  // on_destroy clears the view and window pointers that the handlers below use, so a destroyed
  // window must stop here.
  if (window->gone_) return FALSE;
  // Keeps the object alive until the message is handled, even if handling it ends in the window's
  // destruction.
  auto keep = window->shared_from_this();
  window->handle_message(value, reply);
  return TRUE;
}

void GtkWebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply_in) {
  // WebKit's reply is only borrowed for the signal, while a command may answer after the handler
  // has returned. This reference keeps it usable until send_reply releases it.
  auto* reply = webkit_script_message_reply_ref(reply_in);
  auto* context = app_.reply_context();
  auto answer = [context, reply](const std::string& text) { send_reply(context, reply, text); };

  const char* uri = webkit_web_view_get_uri(view_);
  // The page-side script sends its message as JSON text.
  GCharPtr json_text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  auto message =
      json_text ? parse_bridge_message(json_text.get()) : Result<BridgeMessage>(Error("not JSON text"));
  // The order of the tests matters: the secret can be read only once the message is known to have
  // parsed. The first failing test supplies the reason, which goes to stderr and not to the page.
  std::string refusal;
  if (!uri || !is_trusted_page(uri)) {
    refusal = "the page is not a trusted one";
  } else if (!message) {
    refusal = message.error();
  } else if (message->secret != secret_) {
    refusal = "the message does not come from the page's top frame";
  }
  if (!refusal.empty()) {
    std::fprintf(stderr, "Refused a bridge message from %s: %s\n", uri ? uri : "(no page)", refusal.c_str());
    // The caller learns nothing; the promise is settled only so it doesn't leak.
    answer(reply_error("refused"));
    return;
  }

  const auto& kind = message->kind;
  if (kind == "drag") {
    handle_drag();
    // The page gets the same answer whether or not a move began; handle_drag does nothing when no
    // press is held.
    answer(reply_value("null"));
  } else if (kind == "window") {
    handle_window_operation(*message, reply);
  } else {
    answer_bridge_message(app_, *message, shared_from_this(), answer);
  }
}

// Takes over the reply reference from handle_message, so every path must answer exactly once,
// early returns included. The access check comes first, under a name such as "window.hide", before
// anything touches the window.
void GtkWebWindow::handle_window_operation(const BridgeMessage& message, WebKitScriptMessageReply* reply) {
  auto* context = app_.reply_context();
  auto answer = [context, reply](const std::string& text) { send_reply(context, reply, text); };
  const auto& op = message.name;
  if (auto allowed = check_access("window." + op); !allowed) return answer(reply_error(allowed.error()));
  auto* window = gtk_window();
  // With exceptions off, malformed text yields a discarded value that is not a boolean, so
  // setDecorations refuses it like any other wrong argument.
  auto args = json::parse(message.args_json, nullptr, false);
  auto flag = [](bool on) { return reply_value(on ? "true" : "false"); };
  gint scale = gtk_widget_get_scale_factor(window_);

  if (op == "close") {
    // Answer first: the page goes with its window.
    answer(reply_value("null"));
    // The captured pointer keeps the window object alive for as long as the posted work exists.
    app_.post_to_main([self = shared_from_this()] { self->request_close(); });
  } else if (op == "hide") {
    gtk_widget_hide(window_);
    answer(reply_value("null"));
  } else if (op == "show") {
    gtk_widget_show(window_);
    answer(reply_value("null"));
  } else if (op == "minimize") {
    gtk_window_iconify(window);
    answer(reply_value("null"));
  } else if (op == "maximize") {
    gtk_window_maximize(window);
    answer(reply_value("null"));
  } else if (op == "setFocus") {
    gtk_window_present(window);
    answer(reply_value("null"));
  } else if (op == "setDecorations") {
    if (!args.is_boolean()) return answer(reply_error("window.setDecorations needs true or false"));
    gtk_window_set_decorated(window, args.get<bool>());
    answer(reply_value("null"));
  } else if (op == "title") {
    // GTK returns null for a window without a title, which must not reach std::string; dump() adds
    // the quotes and escapes that make the title valid JSON.
    answer(reply_value(
        json(std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : "")).dump()));
  } else if (op == "isVisible") {
    answer(flag(gtk_widget_get_visible(window_)));
  } else if (op == "isFocused") {
    answer(flag(gtk_window_is_active(window)));
  } else if (op == "isDecorated") {
    answer(flag(gtk_window_get_decorated(window)));
  } else if (op == "isResizable") {
    answer(flag(gtk_window_get_resizable(window)));
  } else if (op == "isMaximized") {
    answer(flag(gtk_window_is_maximized(window)));
  } else if (op == "isMinimized") {
    // Follows the last window-state event, so it can still be false just after a "minimize" was
    // answered.
    answer(flag(minimized_));
  } else if (op == "isFullscreen") {
    // There is no GDK window until the widget is realized; such a window counts as not fullscreen.
    auto* gdk_window = gtk_widget_get_window(window_);
    answer(flag(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN)));
  } else if (op == "scaleFactor") {
    answer(reply_value(std::to_string(scale)));
  } else if (op == "innerSize" || op == "outerSize") {
    // GTK measures in logical pixels and the page is given device pixels: an allocation of 1280 by
    // 720 at scale 2 is answered as {"width":2560,"height":1440}. Positions below are scaled the
    // same way.
    GtkAllocation allocation;
    gtk_widget_get_allocation(window_, &allocation);
    answer(
        reply_value(json{{"width", allocation.width * scale}, {"height", allocation.height * scale}}.dump()));
  } else if (op == "outerPosition" || op == "innerPosition") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    answer(reply_value(json{{"x", x * scale}, {"y", y * scale}}.dump()));
  } else {
    // An unknown operation still gets an answer, so the page's promise is rejected instead of left
    // waiting.
    answer(reply_error("window." + op + " is not available"));
  }
}

}  // namespace ortavine::shell::gtk
