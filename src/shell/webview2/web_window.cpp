/*
 * Makes and runs the native window that hosts a web view: its style, size, place, messages and
 * teardown. build() creates the window, places it, starts the web view and then shows the window;
 * the controller arrives later, so code that touches controller_ first checks that it is there.
 * The public operations go through on_main, while system messages enter at window_proc and reach
 * the object through the pointer kept in the window's user data. Teardown by take_down() or
 * destroy() ends in WM_DESTROY, where destroyed() does the cleanup.
 */
#include "shell/webview2/web_window.hpp"

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <cmath>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "shell/webview2/webview2_app.hpp"

namespace ortavine::shell::webview2 {

namespace {

// Falls back to 96, which is a scale of 1, so the caller never sizes a window with a DPI of zero.
UINT monitor_dpi(HMONITOR monitor) {
  UINT x = 96, y = 96;
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) || x == 0) return 96;
  return x;
}

}  // namespace

// The dispatch name comes from a second secret that is not kept, so the name scripts can see has
// no tie to secret_, which handle_message checks.
Webview2Window::Webview2Window(Webview2App& app, WindowSettings settings)
    : WindowBase(app),
      app_(app),
      settings_(std::move(settings)),
      secret_(make_bridge_secret()),
      dispatch_name_(dispatch_function_name(make_bridge_secret())) {}

Webview2Window::~Webview2Window() = default;

DWORD Webview2Window::style() const {
  if (settings_.fullscreen) return WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
  DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (settings_.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  // A window without decorations keeps its frame styles, so the system still draws its shadow and
  // snaps it; WM_NCCALCSIZE gives the whole window to the page.
  return settings_.decorations ? (style | WS_OVERLAPPED) : (style | WS_POPUP);
}

// The object must already be owned by a shared_ptr, since create_web_view() takes a weak reference
// to it. Success means only that the window exists: a web view that fails is reported through
// failure_.
Result<void> Webview2Window::build() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  window_ =
      CreateWindowExW(0, Webview2App::window_class_name, platform::wide_text(settings_.title).c_str(),
                      style(), CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, this);
  if (!window_)
    return Error("could not make the window `" + settings_.label + "`: " + platform::last_os_error_text());
  // The class icon is the default; set on the window too, so every shell that reads the window's
  // own icons (the task switcher, X11 under wine) finds it.
  HICON big = reinterpret_cast<HICON>(GetClassLongPtrW(window_, GCLP_HICON));
  HICON small = reinterpret_cast<HICON>(GetClassLongPtrW(window_, GCLP_HICONSM));
  if (big) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  if (small) SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  if (!settings_.decorations && settings_.shadow && !settings_.fullscreen) {
    MARGINS margins{1, 1, 1, 1};
    DwmExtendFrameIntoClientArea(window_, &margins);  // without composition there is no shadow to keep
  }
  place();
  create_web_view();
  if (settings_.visible) {
    ShowWindow(window_, settings_.focused ? SW_SHOW : SW_SHOWNA);
    if (settings_.focused) SetForegroundWindow(window_);
  }
  return {};
}

// Sets the first size and position, in device pixels, on the monitor the application picked.
void Webview2Window::place() {
  HMONITOR monitor = app_.opening_monitor();
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(monitor, &info);
  if (settings_.fullscreen) {
    // Borderless over the whole monitor the window opens on, taskbar included.
    const RECT& area = info.rcMonitor;
    SetWindowPos(window_, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return;
  }
  // Sizes are logical pixels; the monitor's scale makes them device pixels.
  UINT dpi = monitor_dpi(monitor);
  // A width of 800 on a monitor at 144 DPI gives 800 * 144 / 96 = 1200 device pixels.
  RECT frame{0, 0, static_cast<LONG>(std::lround(settings_.width * dpi / 96.0)),
             static_cast<LONG>(std::lround(settings_.height * dpi / 96.0))};
  // The configured size is that of the page, so the frame is added around it. This can make left
  // and top negative, hence the subtractions below.
  if (settings_.decorations) AdjustWindowRectExForDpi(&frame, style(), FALSE, 0, dpi);
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  // Stored before SetWindowPos, because the WM_GETMINMAXINFO sent during that call already reads
  // it.
  fixed_size_ = SIZE{width, height};
  // SWP_FRAMECHANGED forces a WM_NCCALCSIZE with a nonzero wparam, the form in which an
  // undecorated window gives up its frame.
  UINT flags = SWP_NOACTIVATE | SWP_NOZORDER | SWP_FRAMECHANGED;
  int x = 0, y = 0;
  if (settings_.centered) {
    const RECT& work = info.rcWork;
    // With a work area from 0 to 1920 and a width of 1200, x is (1920 - 1200) / 2 = 360.
    x = work.left + ((work.right - work.left) - width) / 2;
    y = work.top + ((work.bottom - work.top) - height) / 2;
  } else {
    flags |= SWP_NOMOVE;
  }
  SetWindowPos(window_, nullptr, x, y, width, height, flags);
}

// Does nothing until the controller exists; web_view_created() calls it again then, so sizes set
// earlier are not lost.
void Webview2Window::fit_web_view() {
  if (!controller_ || !window_) return;
  RECT client{};
  GetClientRect(window_, &client);
  controller_->put_Bounds(client);
}

Result<void> Webview2Window::on_main(std::function<void(Webview2Window&)> operation) {
  return run_on_main([operation = std::move(operation)](WindowBase& window) {
    operation(static_cast<Webview2Window&>(window));
  });
}

Result<void> Webview2Window::show() {
  return on_main([](Webview2Window& w) {
    ShowWindow(w.window_, SW_SHOW);
    if (w.controller_) w.controller_->put_IsVisible(TRUE);
  });
}

Result<void> Webview2Window::hide() {
  return on_main([](Webview2Window& w) {
    // A hidden page stops painting.
    if (w.controller_) w.controller_->put_IsVisible(FALSE);
    ShowWindow(w.window_, SW_HIDE);
  });
}

Result<void> Webview2Window::set_focus() {
  return on_main([](Webview2Window& w) {
    // Focusing a hidden or minimised window brings it back first, as the player expects when a
    // later start hands over to this launcher.
    if (!IsWindowVisible(w.window_)) {
      ShowWindow(w.window_, SW_SHOW);
      if (w.controller_) w.controller_->put_IsVisible(TRUE);
    }
    if (IsIconic(w.window_)) ShowWindow(w.window_, SW_RESTORE);
    SetForegroundWindow(w.window_);
    if (w.controller_) w.controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  });
}

Result<void> Webview2Window::minimize() {
  return on_main([](Webview2Window& w) { ShowWindow(w.window_, SW_MINIMIZE); });
}

Result<void> Webview2Window::close() {
  return on_main([](Webview2Window& w) { w.request_close(); });
}

void Webview2Window::take_down() {
  if (window_) DestroyWindow(window_);
}

// DestroyWindow sends WM_DESTROY before it returns, so destroyed() has run and window_ is null
// afterwards.
void Webview2Window::destroy() {
  if (gone_ || !window_) return;
  closing_ = true;
  DestroyWindow(window_);
}

void Webview2Window::destroyed() {
  if (gone_) return;
  // Keeps the object alive to the end of this method, even if a listener or the application drops
  // its reference meanwhile.
  auto keep = shared_from_this();
  // Set before the event fires, so post_to_page() sends nothing more to this page and a second
  // call returns at once.
  gone_ = true;
  fire(WindowEventKind::Destroyed);
  // Every object the engine handed this window goes with it.
  release_web_view();
  // Messages that still follow, such as WM_NCDESTROY, find no object and get the default handling.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  window_ = nullptr;
  app_.window_destroyed(settings_.label);
}

LRESULT CALLBACK Webview2Window::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The pointer passed to CreateWindowExW arrives here. window_ is set at once because messages
  // are handled before that call returns.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Webview2Window*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Webview2Window*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!self) return DefWindowProcW(window, message, wparam, lparam);
  return self->handle_window_message(message, wparam, lparam);
}

LRESULT Webview2Window::handle_window_message(UINT message, WPARAM wparam, LPARAM lparam) {
  HWND window = window_;
  switch (message) {
    case WM_NCCALCSIZE:
      // Without decorations the client area is the whole window.
      if (wparam && !settings_.decorations && !settings_.fullscreen) return 0;
      break;
    case WM_GETMINMAXINFO:
      // The size is still zero while the window is being created, and no limit applies then.
      // Afterwards equal minimum and maximum sizes hold the window fixed.
      if (!settings_.resizable && !settings_.fullscreen && fixed_size_.cx > 0) {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
        limits->ptMinTrackSize = POINT{fixed_size_.cx, fixed_size_.cy};
        limits->ptMaxTrackSize = POINT{fixed_size_.cx, fixed_size_.cy};
        return 0;
      }
      break;
    case WM_SIZE:
      fit_web_view();
      return 0;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // Updated before the resize; otherwise the old limits would hold a fixed window at its
      // former size.
      fixed_size_ = SIZE{suggested->right - suggested->left, suggested->bottom - suggested->top};
      SetWindowPos(window, nullptr, suggested->left, suggested->top, fixed_size_.cx, fixed_size_.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        fire(WindowEventKind::Unfocused);
      } else {
        app_.window_focused(settings_.label);
        fire(WindowEventKind::Focused);
      }
      // The default handling gives the activated window the keyboard focus, which leads to
      // WM_SETFOCUS and so to the page.
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_CLOSE:
      // Returning without the default handling keeps the system from destroying the window;
      // request_close() decides.
      request_close();
      return 0;
    case WM_DESTROY:
      destroyed();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace ortavine::shell::webview2
