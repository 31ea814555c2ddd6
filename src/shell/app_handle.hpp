// What the launcher's code sees of the web-view shell: the application handle, windows looked up
// by label, events to pages, the task runtime and the main thread. Backends (WebKitGTK, the fake
// used by unit tests) implement these interfaces; the launcher never knows which one it runs on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace ortavine::shell {

// What happened to a window. Listeners run on the main thread.
enum class WindowEventKind {
  CloseRequested,  // the user or the page asked the window to close; it closes after the listeners ran
  Destroyed,
  Focused,
  Unfocused,
};

struct WindowEvent {
  WindowEventKind kind;
};

// Settings of a new web-view window. Defaults are the shell's defaults for a new window.
struct WindowSettings {
  std::string label;
  std::string url;  // an absolute URL, or a path at the app origin
  std::string title;
  double width = 800.0;   // logical pixels
  double height = 600.0;  // logical pixels
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool fullscreen = false;
  bool visible = true;
  bool focused = true;
};

// A window found by its label. Each request is posted to the main thread and carried out there in
// posting order; its result says whether the request could be made (a window that is already gone
// fails with the shell's text).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> close() = 0;
  // Listeners stay subscribed for the window's life and run on the main thread for each event.
  virtual void on_window_event(std::function<void(const WindowEvent&)> listener) = 0;
};

// The running application, handed to every command and scheme handler. Safe to use from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application data directory (not created here), or the shell's failure text.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;

  // The window with this label, or null when there is none.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Creates a web-view window. Fails with "a window with label `<label>` already exists" when the
  // label is taken. From a task, the creation is posted to the main thread and waited for.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSettings& settings) = 0;

  // Sends an event to every page. `payload_json` is the payload as JSON text, passed on unchanged.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // Runs `work` on the main thread, after everything posted before it.
  virtual void post_to_main(std::function<void()> work) = 0;

  // Runs `task` on the shell's worker pool.
  virtual void spawn(std::function<void()> task) = 0;

  // Set once the application is ending (its last window closed, or an installer takes over): work
  // still running stops as soon as it can and its result goes nowhere. Tasks pass it on to what they
  // wait for, such as the HTTP client's options.
  virtual CancelSignal cancel_signal() const = 0;

  // The shell's clean-up before the process ends: sets the cancel signal, drops the tasks not yet
  // started and gives the running ones a short while to return. Runs once, whether the last window
  // closed or an installer is about to take over (then from that task, which it does not wait for).
  virtual void clean_up_before_exit() = 0;
};

}  // namespace ortavine::shell
