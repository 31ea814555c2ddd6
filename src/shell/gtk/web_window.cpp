#include "shell/gtk/web_window.hpp"

#include <cmath>

#include "shell/gtk/gtk_app.hpp"

namespace ortavine::shell::gtk {

GtkWebWindow::GtkWebWindow(GtkApp& app, WindowSettings settings)
    : WindowBase(app),
      app_(app),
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

  build_view(automation);

  auto width = static_cast<int>(std::lround(settings_.width));
  auto height = static_cast<int>(std::lround(settings_.height));
  if (settings_.fullscreen) {
    // Borderless fullscreen covers the monitor the window opens on. A window manager does that for
    // the fullscreen state alone; on a bare X server only the window's own size and place do.
    if (GdkMonitor* monitor = app_.opening_monitor()) {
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
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);

  gtk_widget_show(GTK_WIDGET(view_));
  if (settings_.visible) {
    gtk_widget_show(window_);
    if (settings_.focused) gtk_window_present(window);
  }
}

Result<void> GtkWebWindow::on_main(std::function<void(GtkWebWindow&)> operation) {
  return run_on_main([operation = std::move(operation)](WindowBase& window) {
    operation(static_cast<GtkWebWindow&>(window));
  });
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

void GtkWebWindow::take_down() { gtk_widget_destroy(window_); }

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

gboolean GtkWebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->app_.window_focused(self->settings_.label);
  self->fire(WindowEventKind::Focused);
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

}  // namespace ortavine::shell::gtk
