#include "shell/gtk/gtk_app.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "platform/folders.hpp"
#include "shell/access_rules.hpp"
#include "shell/gtk/body_stream.hpp"

namespace ortavine::shell::gtk {

using nlohmann::json;

namespace {

constexpr char window_gone_text[] = "the window is closed";

// The answer to a bridge message, sent on the main thread; the page-side script turns it into the
// promise's outcome.
void send_reply(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  webkit_script_message_reply_unref(reply);
}

std::string js_call(const std::string& function, std::string_view kind, std::uint64_t id,
                    const std::string& data_json) {
  return "window[" + json(function).dump() + "] && window[" + json(function).dump() + "](" +
         json(std::string(kind)).dump() + "," + std::to_string(id) + "," + data_json + ");";
}

// A request path without query or fragment.
std::string request_path(const char* uri_text) {
  std::string_view uri(uri_text ? uri_text : "");
  auto scheme_end = uri.find("://");
  auto rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.empty() ? "/" : path);
}

// Answers a scheme request that could not be served at all, so the page's load doesn't hang.
void finish_with_status(WebKitURISchemeRequest* request, int status) {
  GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

struct HostPort {
  std::string host;
  guint16 port = 443;
};

std::optional<HostPort> https_host(const char* uri_text) {
  if (!uri_text) return std::nullopt;
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<HostPort> result;
  if (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 && g_uri_get_host(uri)) {
    int port = g_uri_get_port(uri);
    result = HostPort{g_uri_get_host(uri), static_cast<guint16>(port > 0 ? port : 443)};
  }
  g_uri_unref(uri);
  return result;
}

class GtkSchemeResponder : public SchemeResponder {
 public:
  GtkSchemeResponder(GtkApp& app, WebKitURISchemeRequest* request)
      : app_(app), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

  // A handler that never answered still ends the request.
  ~GtkSchemeResponder() override {
    if (!request_) return;
    auto* request = request_;
    app_.post_to_main([request] {
      finish_with_status(request, 500);
      g_object_unref(request);
    });
  }

  void respond(SchemeResponse response) override {
    if (!request_) return;
    auto* request = std::exchange(request_, nullptr);
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    app_.post_to_main([request, shared] {
      auto length = shared->body ? shared->body->length() : std::optional<std::uint64_t>(0);
      GObjectPtr<GInputStream> stream(new_body_stream(std::move(shared->body)));
      GObjectPtr<WebKitURISchemeResponse> answer(
          webkit_uri_scheme_response_new(stream.get(), length ? static_cast<gint64>(*length) : -1));
      webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(shared->status), nullptr);
      if (!shared->headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : shared->headers) {
          soup_message_headers_append(headers, name.c_str(), value.c_str());
          if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
          }
        }
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
      }
      webkit_uri_scheme_request_finish_with_response(request, answer.get());
      g_object_unref(request);
    });
  }

 private:
  GtkApp& app_;
  WebKitURISchemeRequest* request_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      secret_(make_bridge_secret()),
      dispatch_name_(dispatch_function_name(make_bridge_secret())) {}

GtkWebWindow::~GtkWebWindow() = default;

void GtkWebWindow::build(bool automation) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings_.title.c_str());
  gtk_window_set_decorated(window, settings_.decorations);
  gtk_window_set_resizable(window, settings_.resizable);
  if (settings_.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  // The page paints every pixel: an RGBA visual and a clear web-view background leave nothing of
  // the window's own to flash before the first paint.
  if (settings_.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, visual);
    }
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  auto* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ortavine", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::ortavine", G_CALLBACK(on_script_message),
                   this);
  const char* trusted[] = {"app://localhost/*", "game://localhost/*", nullptr};
  auto script = bridge_script(secret_, app_.config().link_opener);
  // Keep the dispatch function's name apart from the message secret: the name is visible to the
  // page's scripts, the secret must not be.
  {
    auto at = script.find(dispatch_function_name(secret_));
    while (at != std::string::npos) {
      script.replace(at, dispatch_function_name(secret_).size(), dispatch_name_);
      at = script.find(dispatch_function_name(secret_), at + dispatch_name_.size());
    }
  }
  auto* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, trusted, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context(),
                                       "user-content-manager", manager, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  GdkRGBA clear{0, 0, 0, 0};
  if (settings_.transparent) webkit_web_view_set_background_color(view_, &clear);

  auto width = static_cast<int>(std::lround(settings_.width));
  auto height = static_cast<int>(std::lround(settings_.height));
  if (settings_.fullscreen) {
    // Borderless fullscreen covers the monitor the window opens on. A window manager does that for
    // the fullscreen state alone; on a bare X server only the window's own size and place do.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      gtk_window_move(window, area.x, area.y);
      width = area.width;
      height = area.height;
    }
  }
  if (settings_.resizable) {
    gtk_window_set_default_size(window, width, height);
  } else {
    // A window that can't be resized takes its content's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (settings_.fullscreen) gtk_window_fullscreen(window);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  // A certificate the build's extra root vouches for, met on a load, is allowed from then on; a
  // page that failed on it is loaded again.
  g_signal_connect(view_, "load-failed-with-tls-errors",
                   G_CALLBACK(+[](WebKitWebView* view, char* uri, GTlsCertificate* certificate,
                                  GTlsCertificateFlags, gpointer self) -> gboolean {
                     auto where = https_host(uri);
                     if (!where || !static_cast<GtkWebWindow*>(self)->app_.allow_if_vouched(
                                       certificate, where->host, where->port)) {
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
                                        GTlsCertificateFlags, gpointer app) {
                           if (auto where = https_host(webkit_web_resource_get_uri(failed))) {
                             static_cast<GtkApp*>(app)->allow_if_vouched(certificate, where->host,
                                                                         where->port);
                           }
                         }),
                         // the application, not the window: a resource may outlive its window
                         &static_cast<GtkWebWindow*>(self)->app_);
      }),
      this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);

  gtk_widget_show(GTK_WIDGET(view_));
  if (settings_.visible) {
    gtk_widget_show(window_);
    if (settings_.focused) gtk_window_present(window);
  }
}

void GtkWebWindow::load(const std::string& url) {
  // A path is a packaged page; anything with a scheme ("game://...", "about:blank") is taken as it is.
  auto colon = url.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 && url.find('/') > colon;
  auto target = has_scheme ? url : "app://localhost" + (url.starts_with("/") ? url : "/" + url);
  webkit_web_view_load_uri(view_, target.c_str());
}

bool GtkWebWindow::trusted_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_trusted_page(uri);
}

Result<void> GtkWebWindow::on_main(std::function<void(GtkWebWindow&)> operation) {
  if (gone_) return Error(window_gone_text);
  if (app_.on_main_thread()) {
    operation(*this);
    return {};
  }
  app_.post_to_main([self = shared_from_this(), operation = std::move(operation)] {
    if (!self->gone_) operation(*self);
  });
  return {};
}

Result<void> GtkWebWindow::show() {
  return on_main([](GtkWebWindow& w) { gtk_widget_show(w.window_); });
}

Result<void> GtkWebWindow::hide() {
  return on_main([](GtkWebWindow& w) { gtk_widget_hide(w.window_); });
}

Result<void> GtkWebWindow::set_focus() {
  return on_main([](GtkWebWindow& w) {
    gtk_window_present(w.gtk_window());
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

Result<void> GtkWebWindow::minimize() {
  return on_main([](GtkWebWindow& w) { gtk_window_iconify(w.gtk_window()); });
}

Result<void> GtkWebWindow::close() {
  return on_main([](GtkWebWindow& w) { w.request_close(); });
}

void GtkWebWindow::on_window_event(std::function<void(const WindowEvent&)> listener) {
  if (app_.on_main_thread()) {
    listeners_.push_back(std::move(listener));
    return;
  }
  app_.post_to_main([self = shared_from_this(), listener = std::move(listener)]() mutable {
    self->listeners_.push_back(std::move(listener));
  });
}

void GtkWebWindow::fire(WindowEventKind kind) {
  auto listeners = listeners_;  // a listener may subscribe another
  for (auto& listener : listeners) listener(WindowEvent{kind});
}

void GtkWebWindow::request_close() {
  if (gone_ || closing_) return;
  closing_ = true;
  auto keep = shared_from_this();
  fire(WindowEventKind::CloseRequested);
  gtk_widget_destroy(window_);
}

void GtkWebWindow::run_in_page(const std::string& script) {
  if (gone_ || !trusted_page()) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->request_close();
  return TRUE;  // request_close has taken the window down itself
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (self->gone_) return;
  auto keep = self->shared_from_this();
  self->gone_ = true;
  self->fire(WindowEventKind::Destroyed);
  // The web view and its content manager may outlive the window for a moment (the web process
  // holds references); nothing of theirs may reach this object once it is gone.
  if (self->view_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(self->view_), self);
    g_signal_handlers_disconnect_by_data(self->view_, self);
  }
  self->view_ = nullptr;
  self->window_ = nullptr;
  self->app_.window_destroyed(self->settings_.label);
}

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->fire(WindowEventKind::Focused);
  return FALSE;
}

gboolean GtkWebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWebWindow*>(self)->fire(WindowEventKind::Unfocused);
  return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWebWindow*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    self->press_held_ = true;
    self->press_time_ = event->time;
    self->press_root_x_ = event->x_root;
    self->press_root_y_ = event->y_root;
  }
  return FALSE;
}

gboolean GtkWebWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<GtkWebWindow*>(data)->press_held_ = false;
  return FALSE;
}

void GtkWebWindow::handle_drag() {
  // Only a real press that is still held moves the window; a script can't start a move on its own.
  if (!press_held_ || gone_) return;
  press_held_ = false;
  gtk_window_begin_move_drag(gtk_window(), GDK_BUTTON_PRIMARY, static_cast<int>(press_root_x_),
                             static_cast<int>(press_root_y_), press_time_);
}

gboolean GtkWebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkWebWindow*>(self);
  if (window->gone_) return FALSE;
  auto keep = window->shared_from_this();
  window->handle_message(value, reply);
  return TRUE;
}

void GtkWebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* reply_in) {
  auto* reply = webkit_script_message_reply_ref(reply_in);
  auto* context = app_.reply_context();
  auto answer = [context, reply](const std::string& text) { send_reply(context, reply, text); };

  const char* uri = webkit_web_view_get_uri(view_);
  GCharPtr json_text(jsc_value_to_json(value, 0));
  auto message = json_text ? parse_bridge_message(json_text.get()) : Result<BridgeMessage>(Error("not JSON"));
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
  const auto& name = message->name;
  auto args = json::parse(message->args_json, nullptr, false);

  if (kind == "invoke") {
    dispatch_command(app_.config().commands, name, app_, answer);
  } else if (kind == "drag") {
    handle_drag();
    answer(reply_value("null"));
  } else if (kind == "window") {
    handle_window_operation(*message, reply);
  } else if (kind == "app") {
    if (auto allowed = check_access("app." + name); !allowed) return answer(reply_error(allowed.error()));
    const auto& identity = app_.config().identity;
    if (name == "version") return answer(reply_value(json(identity.version).dump()));
    if (name == "name") return answer(reply_value(json(identity.product_name).dump()));
    return answer(reply_value(json(identity.identifier).dump()));
  } else if (kind == "event") {
    if (auto allowed = check_access("event." + name); !allowed) return answer(reply_error(allowed.error()));
    if (name == "listen" || name == "unlisten") return answer(reply_value("null"));
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      return answer(reply_error("event." + name + " needs an event name"));
    }
    auto payload = args.contains("payload") ? args["payload"].dump() : std::string("null");
    if (name == "emitTo") {
      if (!args.contains("target") || !args["target"].is_string())
        return answer(reply_error("event.emitTo needs a target"));
      app_.emit_to(args["target"].get<std::string>(), args["event"].get<std::string>(), payload);
    } else {
      app_.emit(args["event"].get<std::string>(), payload);
    }
    answer(reply_value("null"));
  } else if (kind == "opener") {
    if (auto allowed = check_access("opener." + name); !allowed) return answer(reply_error(allowed.error()));
    if (name != "openUrl") return answer(reply_error("opener." + name + " is not available"));
    std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                          ? args["url"].get<std::string>()
                          : std::string();
    if (!is_openable_url(url)) return answer(reply_error("Not allowed to open url " + url));
    GError* raw_error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
      GErrorPtr error(raw_error);
      return answer(
          reply_error("Failed to open url " + url + ": " + (error ? error->message : "unknown error")));
    }
    answer(reply_value("null"));
  } else if (kind == "plugin") {
    if (auto allowed = check_access(name); !allowed) return answer(reply_error(allowed.error()));
    auto dot = name.find('.');
    auto plugin = app_.config().plugins.find(std::string_view(name).substr(0, dot));
    if (dot == std::string::npos || plugin == app_.config().plugins.end()) {
      return answer(reply_error(name + " is not available"));
    }
    PluginCall call;
    call.operation = name.substr(dot + 1);
    call.args_json = message->args_json;
    auto channel = message->channel;
    std::weak_ptr<GtkWebWindow> weak = shared_from_this();
    auto* app = &app_;
    call.send = [app, weak, channel](std::string message_json) {
      if (json::parse(message_json, nullptr, false).is_discarded()) return;  // never put non-JSON into a page
      app->post_to_main([weak, channel, message_json = std::move(message_json)] {
        if (auto window = weak.lock()) {
          window->run_in_page(js_call(window->dispatch_name(), "channel", channel, message_json));
        }
      });
    };
    app_.spawn([app, handler = plugin->second, call = std::move(call), answer]() {
      auto result = handler(*app, call);
      auto text = result ? reply_value(*result) : reply_error(result.error());
      app->post_to_main([answer, text = std::move(text)] { answer(text); });
    });
  } else {
    answer(reply_error(kind + " is not available"));
  }
}

void GtkWebWindow::handle_window_operation(const BridgeMessage& message, WebKitScriptMessageReply* reply) {
  auto* context = app_.reply_context();
  auto answer = [context, reply](const std::string& text) { send_reply(context, reply, text); };
  const auto& op = message.name;
  if (auto allowed = check_access("window." + op); !allowed) return answer(reply_error(allowed.error()));
  auto* window = gtk_window();
  auto args = json::parse(message.args_json, nullptr, false);
  auto flag = [](bool on) { return reply_value(on ? "true" : "false"); };
  gint scale = gtk_widget_get_scale_factor(window_);

  if (op == "close") {
    // Answer first: the page goes with its window.
    answer(reply_value("null"));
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
    answer(flag(minimized_));
  } else if (op == "isFullscreen") {
    auto* gdk_window = gtk_widget_get_window(window_);
    answer(flag(gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_FULLSCREEN)));
  } else if (op == "scaleFactor") {
    answer(reply_value(std::to_string(scale)));
  } else if (op == "innerSize" || op == "outerSize") {
    GtkAllocation allocation;
    gtk_widget_get_allocation(window_, &allocation);
    answer(
        reply_value(json{{"width", allocation.width * scale}, {"height", allocation.height * scale}}.dump()));
  } else if (op == "outerPosition" || op == "innerPosition") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    answer(reply_value(json{{"x", x * scale}, {"y", y * scale}}.dump()));
  } else {
    answer(reply_error("window." + op + " is not available"));
  }
}

// ---------------------------------------------------------------------------------------------
// The application

GtkApp::GtkApp(AppConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()), main_queue_([this] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
              static_cast<GtkApp*>(self)->main_queue_.drain();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
      }) {}

GtkApp::~GtkApp() {
  quitting_ = true;
  main_queue_.discard();
  pool_.reset();
  main_queue_.discard();
}

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return platform::app_data_dir(config_.identity.identifier);
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowSettings& settings) {
  if (on_main_thread()) return create_window_on_main(settings);
  if (quitting_) return Error("the application is shutting down");
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
  auto future = promise->get_future();
  post_to_main([this, settings, promise] { promise->set_value(create_window_on_main(settings)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The event loop ended before it got to the request.
    return Error("the application is shutting down");
  }
}

Result<std::shared_ptr<Window>> GtkApp::create_window_on_main(const WindowSettings& settings) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(settings.label)) {
      return Error("a window with label `" + settings.label + "` already exists");
    }
  }
  auto window = std::make_shared<GtkWebWindow>(*this, settings);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, window);
  }
  window->build(config_.automation);
  window->load(settings.url);
  return std::shared_ptr<Window>(window);
}

void GtkApp::emit(std::string_view event, std::string payload_json) {
  // The payload goes into page scripts as it stands, so it must be JSON and nothing else.
  if (json::parse(payload_json, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "Dropped event %.*s: its payload is not JSON\n", static_cast<int>(event.size()),
                 event.data());
    return;
  }
  post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
    std::vector<std::shared_ptr<GtkWebWindow>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) windows.push_back(window);
    }
    auto data = "{\"event\":" + json(event).dump() + ",\"payload\":" + payload + "}";
    for (auto& window : windows) window->run_in_page(js_call(window->dispatch_name(), "event", 0, data));
  });
}

void GtkApp::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
  auto window = std::static_pointer_cast<GtkWebWindow>(get_window(label));
  if (!window) return;
  auto data = "{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}";
  window->run_in_page(js_call(window->dispatch_name(), "event", 0, data));
}

void GtkApp::post_to_main(std::function<void()> work) {
  if (quitting_) return;
  main_queue_.post(std::move(work));
}

void GtkApp::spawn(std::function<void()> task) {
  if (pool_) pool_->spawn(std::move(task));
}

void GtkApp::window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  if (last) gtk_main_quit();
}

WebKitWebView* GtkApp::take_automation_view() {
  // The session's first browsing context is the start-up window; later requests get a new window.
  if (!automation_view_taken_ && config_.start_window) {
    if (auto window = std::static_pointer_cast<GtkWebWindow>(get_window(config_.start_window->label))) {
      automation_view_taken_ = true;
      return window->web_view();
    }
  }
  static int count = 0;
  WindowSettings settings;
  settings.label = "automation-" + std::to_string(++count);
  settings.url = "about:blank";
  auto created = create_window_on_main(settings);
  if (!created) return nullptr;
  return std::static_pointer_cast<GtkWebWindow>(*created)->web_view();
}

void GtkApp::serve_packaged(WebKitURISchemeRequest* request) {
  auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  const auto* file = find_packaged_file(config_.packaged_files, path);
  if (!file) return finish_with_status(request, 404);
  // The files live in the program's read-only data for its whole life: no copy needed.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->data.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  std::string type(content_type_for(file->path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : packaged_file_headers(*file)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void GtkApp::serve_scheme(const SchemeHandler& handler, WebKitURISchemeRequest* request) {
  SchemeRequest details;
  details.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  details.method = method ? method : "GET";
  handler(*this, std::move(details), std::make_unique<GtkSchemeResponder>(*this, request));
}

bool GtkApp::allow_if_vouched(GTlsCertificate* certificate, const std::string& host, guint16 port) {
  if (!extra_ca_ || !certificate) return false;
  GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), port));
  if (g_tls_certificate_verify(certificate, identity.get(), extra_ca_.get()) != 0) return false;
  webkit_web_context_allow_tls_certificate_for_host(context_.get(), certificate, host.c_str());
  return true;
}

void GtkApp::trust_extra_ca() {
  if (config_.extra_ca_file.empty()) return;
  // The web view's network process trusts only the system's roots and takes no extra one. So the
  // certificates of the build's own origins are fetched once here, checked against the extra
  // root, and allowed for their hosts; anything the root doesn't vouch for stays refused.
  GError* raw_error = nullptr;
  extra_ca_.reset(g_tls_certificate_new_from_file(config_.extra_ca_file.c_str(), &raw_error));
  if (!extra_ca_) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "Could not read the extra root %s: %s\n", config_.extra_ca_file.c_str(),
                 error ? error->message : "unknown error");
    return;
  }
  std::set<std::string> seen;
  for (const auto& origin : config_.tls_origins) {
    auto where = https_host(origin.c_str());
    if (!where || !seen.insert(where->host + ":" + std::to_string(where->port)).second) continue;
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), 2);
    GError* connect_error = nullptr;
    GObjectPtr<GSocketConnection> plain(g_socket_client_connect_to_host(
        client.get(), where->host.c_str(), where->port, nullptr, &connect_error));
    GErrorPtr connect_failure(connect_error);
    if (!plain) continue;  // not running yet: the first failing load will be checked instead
    GObjectPtr<GSocketConnectable> identity(g_network_address_new(where->host.c_str(), where->port));
    GError* tls_error = nullptr;
    GObjectPtr<GIOStream> tls(
        g_tls_client_connection_new(G_IO_STREAM(plain.get()), identity.get(), &tls_error));
    GErrorPtr tls_failure(tls_error);
    if (!tls) continue;
    GTlsCertificate* seen_certificate = nullptr;
    g_signal_connect(
        tls.get(), "accept-certificate",
        G_CALLBACK(+[](GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer out) {
          *static_cast<GTlsCertificate**>(out) = G_TLS_CERTIFICATE(g_object_ref(peer));
          return FALSE;  // the handshake itself is never trusted; the check below is
        }),
        &seen_certificate);
    GError* handshake_error = nullptr;
    g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, &handshake_error);
    GErrorPtr handshake_failure(handshake_error);
    GObjectPtr<GTlsCertificate> peer(seen_certificate);
    if (peer) allow_if_vouched(peer.get(), where->host, where->port);
  }
}

Result<void> GtkApp::run() {
  context_.reset(webkit_web_context_new());
  reply_context_.reset(jsc_context_new());
  auto* context = context_.get();

  auto* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"app", "game"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context, "app",
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkApp*>(self)->serve_packaged(request);
      },
      this, nullptr);
  for (auto& [name, handler] : config_.schemes) {
    if (name == "app") return Error("the scheme app is the shell's own");
    webkit_web_context_register_uri_scheme(
        context, name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* entry = static_cast<std::pair<GtkApp*, const SchemeHandler*>*>(data);
          entry->first->serve_scheme(*entry->second, request);
        },
        new std::pair<GtkApp*, const SchemeHandler*>(this, &handler),
        [](gpointer data) { delete static_cast<std::pair<GtkApp*, const SchemeHandler*>*>(data); });
  }

  // Pages format numbers and dates in the player's language. Under the C locale (a bare session,
  // a service) WebKit would fall back to POSIX formats with no digit grouping; English is the
  // better guess there.
  {
    std::vector<std::string> languages;
    for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
      std::string language = *name;
      if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string::npos)
        continue;
      std::replace(language.begin(), language.end(), '_', '-');
      languages.push_back(std::move(language));
    }
    if (languages.empty()) languages.push_back("en-US");
    std::vector<const char*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }

  trust_extra_ca();

  if (config_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(
                           info, static_cast<GtkApp*>(self)->config_.identity.product_name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(
                           session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                             return static_cast<GtkApp*>(app)->take_automation_view();
                           }),
                           self);
                     }),
                     this);
  }

  auto threads = std::max(2u, std::thread::hardware_concurrency());
  pool_ = std::make_unique<WorkerPool>(threads);

  if (config_.start_window) {
    auto window = create_window_on_main(*config_.start_window);
    if (!window) return Error(window.error());
  }
  if (config_.setup) {
    if (auto ready = config_.setup(*this); !ready) return Error(ready.error());
  }
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.empty()) return {};
  }
  gtk_main();
  quitting_ = true;
  // Work that never ran is dropped, so a task waiting on it (a window it asked for) is released.
  main_queue_.discard();
  return {};
}

Result<void> run(AppConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return Error("failed to initialize GTK: no display");
  GtkApp app(std::move(config));
  return app.run();
}

}  // namespace ortavine::shell::gtk
