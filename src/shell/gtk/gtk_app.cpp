/*
 * Runs the application on GTK's main loop. GtkApp::run() prepares the plugins, the web context,
 * its schemes and the certificate trust before it makes the start-up window, because windows reach
 * the context and the trust through this object. Work for the main thread goes into main_queue_,
 * whose wake-up adds an idle source that drains it inside the loop. The free function run() owns
 * the application and destroys it only when its tasks have ended.
 */
#include "shell/gtk/gtk_app.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/scheme_serving.hpp"

namespace ortavine::shell::gtk {

GtkApp::GtkApp(AppConfig config)
    : AppBase(std::move(config), [this] {
        // GLib allows adding a source from any thread, so a worker can wake the loop this way. The
        // source removes itself after one drain, and its default priority puts it ahead of
        // ordinary idle work.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer self) -> gboolean {
              static_cast<GtkApp*>(self)->main_queue_.drain();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
      }) {}

GtkApp::~GtkApp() {
  // The instance's thread calls into this application.
  if (config_.instance) config_.instance->stop_serving();
  quitting_ = true;
  // Queued work goes first, so that a task waiting for its result isn't still waiting while the
  // clean-up waits for that task. The second discard drops what was queued in the meantime. The
  // last wait comes before the members, such as the web context, are destroyed.
  main_queue_.discard();
  clean_up_before_exit();
  main_queue_.discard();
  wait_for_tasks();
}

void GtkApp::post_to_main(std::function<void()> work) {
  // Once the loop is over the queue refuses the work and destroys it at once, so a task waiting on
  // it (a window it asked for) is answered now rather than never.
  (void)main_queue_.post(std::move(work));
}

std::shared_ptr<WindowBase> GtkApp::make_window(const WindowSettings& settings) {
  return std::make_shared<GtkWebWindow>(*this, settings);
}

Result<void> GtkApp::build_window(WindowBase& window, const WindowSettings& settings) {
  // The cast holds because make_window creates a GtkWebWindow.
  auto& built = static_cast<GtkWebWindow&>(window);
  built.build(config_.automation);
  built.load(settings.url);
  return {};
}

// Makes the gtk_main() that run() started return, so it belongs on the main thread while that loop
// is running.
void GtkApp::end_loop() { gtk_main_quit(); }

Result<void> GtkApp::open_url(const std::string& url) {
  GError* raw_error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    GErrorPtr error(raw_error);
    return Error(error ? error->message : "unknown error");
  }
  return {};
}

// Each step falls through when it finds nothing: the last window may be closed or not yet have a
// native window, there may be no pointer, and some displays name no primary monitor. The result is
// null without a display or without monitors, so callers must allow for that.
GdkMonitor* GtkApp::opening_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (auto window = std::static_pointer_cast<GtkWebWindow>(get_window(last_focused_))) {
    if (GdkWindow* native =
            window->gtk_window() ? gtk_widget_get_window(GTK_WIDGET(window->gtk_window())) : nullptr) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, native)) return monitor;
    }
  }
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) return monitor;
    }
  }
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(display)) return monitor;
  return gdk_display_get_monitor(display, 0);
}

void GtkApp::set_default_icon() {
  if (config_.icon_png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* raw_error = nullptr;
  // Closing the loader completes the decoding, so a picture that is cut short may fail only there.
  // If the write fails, the close is skipped and the write's error is kept.
  bool loaded =
      gdk_pixbuf_loader_write(loader.get(), config_.icon_png.data(), config_.icon_png.size(), &raw_error) &&
      gdk_pixbuf_loader_close(loader.get(), &raw_error);
  GErrorPtr error(raw_error);
  // The loader owns this picture, so it must outlive the call that sets the icon.
  GdkPixbuf* icon = loaded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!icon) {
    std::fprintf(stderr, "Could not read the program's icon: %s\n", error ? error->message : "not a picture");
    return;
  }
  gtk_window_set_default_icon(icon);  // takes its own reference
}

WebKitWebView* GtkApp::take_automation_view() {
  // The session's first browsing context is the start-up window; later requests get a new window.
  if (!automation_view_taken_ && config_.start_window) {
    // The flag is set only once the window is found; if the start-up window is already gone, the
    // request falls through to a new window.
    if (auto window = std::static_pointer_cast<GtkWebWindow>(get_window(config_.start_window->label))) {
      automation_view_taken_ = true;
      return window->web_view();
    }
  }
  static int count = 0;
  WindowSettings settings;
  // The counter also rises when the creation fails, so the labels run automation-1, automation-2
  // and so on without reuse. A failed creation gives the session a null view.
  settings.label = "automation-" + std::to_string(++count);
  settings.url = "about:blank";
  auto created = create_window_on_main(settings);
  if (!created) return nullptr;
  return std::static_pointer_cast<GtkWebWindow>(*created)->web_view();
}

Result<void> GtkApp::register_schemes() {
  auto* security = webkit_web_context_get_security_manager(context_.get());
  // Secure lets https pages load from these schemes without being blocked as mixed content, and
  // CORS-enabled lets pages of other origins request them under the CORS rules. Further schemes
  // from the configuration are served below but don't get these two marks.
  for (const char* scheme : {"app", "game"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context_.get(), "app",
      [](WebKitURISchemeRequest* request, gpointer self) {
        serve_packaged(static_cast<GtkApp*>(self)->config_.packaged_files, request);
      },
      this, nullptr);
  for (auto& [name, handler] : config_.schemes) {
    // An error here ends run() before any window is made.
    if (name == "app") return Error("the scheme app is the shell's own");
    // The callback's data pairs the application with the address of the handler inside
    // config_.schemes, so that container must not change while the context lives. The context
    // frees the pair through the last argument.
    webkit_web_context_register_uri_scheme(
        context_.get(), name.c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          auto* entry = static_cast<std::pair<GtkApp*, const SchemeHandler*>*>(data);
          serve_scheme(*entry->first, *entry->second, request);
        },
        new std::pair<GtkApp*, const SchemeHandler*>(this, &handler),
        [](gpointer data) { delete static_cast<std::pair<GtkApp*, const SchemeHandler*>*>(data); });
  }
  return {};
}

void GtkApp::set_preferred_languages() {
  // Pages format numbers and dates in the player's language. Under the C locale (a bare session,
  // a service) WebKit would fall back to POSIX formats with no digit grouping; English is the
  // better guess there.
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
    std::string language = *name;
    // For a German locale, de_DE.UTF-8 is skipped for its dot, while de_DE and de become de-DE and
    // de, in the order of preference GLib gives.
    if (language == "C" || language == "POSIX" || language.find_first_of(".@") != std::string::npos) continue;
    std::replace(language.begin(), language.end(), '_', '-');
    languages.push_back(std::move(language));
  }
  if (languages.empty()) languages.push_back("en-US");
  // These pointers refer into the strings of languages, so the list is built only once that vector
  // is complete. The null marks its end for WebKit.
  std::vector<const char*> list;
  for (const auto& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context_.get(), list.data());
}

void GtkApp::allow_automation() {
  webkit_web_context_set_automation_allowed(context_.get(), TRUE);
  // A starting session first gets the product's name, then has its requests for a view answered by
  // take_automation_view().
  g_signal_connect(context_.get(), "automation-started",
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

Result<void> GtkApp::run() {
  // Runs first, so a failed plugin set-up returns before any web context exists.
  if (auto ready = set_up_plugins(config_, *this); !ready) return Error(ready.error());
  context_.reset(webkit_web_context_new());
  reply_context_.reset(jsc_context_new());
  if (auto registered = register_schemes(); !registered) return registered;
  set_preferred_languages();
  trust_ = std::make_unique<CertificateTrust>(context_.get(), config_.extra_ca_file);
  // Comes before the start-up window, whose first load may already need these certificates.
  trust_->trust_origins(config_.tls_origins);
  if (config_.automation) allow_automation();

  set_default_icon();

  if (config_.start_window) {
    auto window = create_window_on_main(*config_.start_window);
    if (!window) return Error(window.error());
  }
  return run_event_loop([] { gtk_main(); });
}

Result<Ended> run(AppConfig config) {
  // GTK must be initialized before a GtkApp exists; without a display this returns an error rather
  // than ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return Error("failed to initialize GTK: no display");
  auto app = std::make_unique<GtkApp>(std::move(config));
  auto ran = app->run();
  // A task that outlived the clean-up's bound still uses the application: it stays, and the
  // process ends around it, without exit handlers (the caller's part).
  if (!app->tasks_ended()) {
    std::fprintf(stderr, "A task was still running at the end; it is left to the end of the process\n");
    (void)app.release();
    // An error from the run takes precedence over the mark for unfinished tasks.
    if (!ran) return Error(ran.error());
    return Ended{false};
  }
  if (!ran) return Error(ran.error());
  return Ended{};
}

}  // namespace ortavine::shell::gtk
