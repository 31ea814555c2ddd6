/*
 * Runs the application on one main thread: the free function `run` starts COM, builds the
 * application object and calls its `run`, which makes the WebView2 environment, then the plugins,
 * then the start-up window, and stays in the message loop. Work from other threads waits in the
 * main queue until a message to a message-only window has it drained. The waits for the
 * environment and the first web view pump messages instead of blocking, because WebView2 delivers
 * its callbacks through this thread's message loop. The destructor takes everything down again in
 * a fixed order.
 */
#include "shell/webview2/webview2_app.hpp"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "shell/webview2/environment_options.hpp"

namespace ortavine::shell::webview2 {

namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr wchar_t queue_class_name[] = L"OrtavineMainQueue";

// The web view's own data (cache, cookies, local storage) goes under the local, not the roaming,
// application data folder: it is large and belongs to this machine. The default, beside the
// program, is not writable for an installed program.
Result<std::wstring> user_data_folder(const std::string& identifier) {
  PWSTR local = nullptr;
  HRESULT found = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &local);
  std::wstring base = SUCCEEDED(found) && local ? local : L"";
  // The path belongs to the caller and has to be freed even when the call failed; null is
  // accepted. `base` already holds its own copy.
  CoTaskMemFree(local);
  if (base.empty()) return Error("the local application data folder is unknown: " + hresult_text(found));
  return base + L"\\" + platform::wide_text(identifier) + L"\\EBWebView";
}

}  // namespace

// The wake-up reads `queue_window_` when it is called, so the base can be given it before the
// window exists. PostMessageW returns at once and works from other threads.
Webview2App::Webview2App(AppConfig config)
    : AppBase(std::move(config), [this] { PostMessageW(queue_window_, wake_message, 0, 0); }) {
  register_window_classes();
  queue_window_ = CreateWindowExW(0, queue_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(queue_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Webview2App::~Webview2App() {
  // The instance's thread calls into this application.
  if (config_.instance) config_.instance->stop_serving();
  // From here post_to_main drops new work, while release_on_main still reaches the queue.
  quitting_ = true;
  main_queue_.discard();
  clean_up_before_exit();
  // The clean-up may itself have queued work, such as COM releases; it goes here, on the main
  // thread, while the windows and the environment still exist.
  main_queue_.discard();
  // Windows still open when start-up failed go before the environment they came from.
  std::vector<std::shared_ptr<Webview2Window>> left;
  {
    // Only the copying happens under the lock, so destroy() may take it or change `windows_`
    // without a deadlock or a broken loop.
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) left.push_back(std::static_pointer_cast<Webview2Window>(window));
  }
  for (auto& window : left) window->destroy();
  environment_.reset();
  if (queue_window_) {
    // Messages sent during the destruction then find no application to call into.
    SetWindowLongPtrW(queue_window_, GWLP_USERDATA, 0);
    DestroyWindow(queue_window_);
  }
  wait_for_tasks();
}

void Webview2App::register_window_classes() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW queue{};
  queue.cbSize = sizeof queue;
  queue.lpfnWndProc = &Webview2App::queue_window_proc;
  queue.hInstance = instance;
  queue.lpszClassName = queue_class_name;
  RegisterClassExW(&queue);

  // Every window carries the program's icon (resource 1), large for the task switcher and small
  // for the title and the taskbar.
  WNDCLASSEXW windows{};
  windows.cbSize = sizeof windows;
  windows.style = CS_HREDRAW | CS_VREDRAW;
  windows.lpfnWndProc = &Webview2Window::window_proc;
  windows.hInstance = instance;
  windows.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  windows.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  windows.hIconSm =
      static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), 0));
  windows.lpszClassName = window_class_name;
  RegisterClassExW(&windows);
}

// Runs on the thread that made the queue window, which is how queued work changes threads. The
// message carries nothing itself, and pump_until dispatches it during start-up too.
LRESULT CALLBACK Webview2App::queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == wake_message) {
    if (auto* app = reinterpret_cast<Webview2App*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      app->main_queue_.drain();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Webview2App::post_to_main(std::function<void()> work) {
  if (quitting_) return;
  main_queue_.post(std::move(work));
}

std::shared_ptr<WindowBase> Webview2App::make_window(const WindowSettings& settings) {
  return std::make_shared<Webview2Window>(*this, settings);
}

// The cast holds because make_window makes nothing but Webview2Window objects.
Result<void> Webview2App::build_window(WindowBase& window, const WindowSettings&) {
  return static_cast<Webview2Window&>(window).build();
}

// The quit message goes to the calling thread's own queue, so this has to run on the main thread
// for pump_until to see it.
void Webview2App::end_loop() { PostQuitMessage(0); }

Result<void> Webview2App::open_url(const std::string& url) {
  auto opened = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", platform::wide_text(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW answers with a number above 32 on success, else an error code.
  if (opened <= 32) {
    // An answer of 0 means out of memory, but as a system error code it would read as success, so
    // it is translated first.
    return Error(platform::os_error_text(static_cast<int>(opened == 0 ? ERROR_OUTOFMEMORY : opened)));
  }
  return {};
}

HMONITOR Webview2App::opening_monitor() {
  if (auto window = std::static_pointer_cast<Webview2Window>(get_window(last_focused_))) {
    if (HWND handle = window->handle()) return MonitorFromWindow(handle, MONITOR_DEFAULTTOPRIMARY);
  }
  POINT pointer{};
  if (GetCursorPos(&pointer)) return MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY);
  // The point 0,0 lies on the primary monitor.
  return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
}

// `done` is looked at again only after a message was dispatched, so what makes it true has to
// happen in a message's handling. The quit message is received just once; `loop_ended_` remembers
// it, so that later calls return at once instead of waiting for messages for ever.
void Webview2App::pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!loop_ended_ && !done()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW gives 0 for the quit message and -1 for an error.
    if (got <= 0) {
      loop_ended_ = true;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

Result<void> Webview2App::make_environment() {
  auto create = load_runtime_loader();
  if (!create) {
    // Only a loader or environment failure is kept here, and so shown in the message box; an
    // unknown data folder is just returned.
    runtime_failure_ = create.error();
    return Error(create.error().text);
  }
  auto folder = user_data_folder(config_.identity.identifier);
  if (!folder) return Error(folder.error());
  auto options = make_environment_options(user_language());

  bool done = false;
  HRESULT outcome = S_OK;
  auto completed = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [this, &done, &outcome](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        outcome = result;
        if (SUCCEEDED(result)) environment_ = ComPtr<ICoreWebView2Environment>(environment);
        done = true;
        return S_OK;
      });
  HRESULT started = (*create)(nullptr, folder->c_str(), options.get(), completed.get());
  // When the call itself fails no callback is waited for.
  if (FAILED(started)) {
    outcome = started;
  } else {
    pump_until([&] { return done; });
  }
  // If the loop was told to quit before the callback came, `outcome` is still S_OK; without this
  // check start-up would go on with no environment.
  if (SUCCEEDED(outcome) && !environment_) outcome = E_UNEXPECTED;
  if (FAILED(outcome)) {
    runtime_failure_ = environment_failure(outcome);
    return Error(runtime_failure_->text);
  }
  return {};
}

Result<void> Webview2App::run() {
  if (auto made = make_environment(); !made) return made;
  if (auto ready = set_up_plugins(config_, *this); !ready) return Error(ready.error());
  // Has to exist before the first window, since trust() dereferences it unchecked.
  trust_ = std::make_unique<CertificateTrust>(config_.extra_ca_file);

  if (config_.start_window) {
    auto window = create_window_on_main(*config_.start_window);
    if (!window) return Error(window.error());
    // The setup hook finds the start-up window with its web view, as on the other platform.
    auto start = std::static_pointer_cast<Webview2Window>(*window);
    pump_until([&] { return start->web_view_settled(); });
    if (auto failed = start->web_view_failure()) return Error(*failed);
  }
  // The condition never holds, so only the end of the message loop ends this pump.
  return run_event_loop([this] { pump_until([] { return false; }); });
}

Result<Ended> run(AppConfig config) {
  // The web view's objects live in this thread's single-threaded apartment.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Error("could not start COM: " + hresult_text(com));
  // Copied now, because `config` is moved into the application and the message box needs the name
  // later.
  auto product = config.identity.product_name;
  auto app = std::make_unique<Webview2App>(std::move(config));
  auto ran = app->run();
  if (auto failure = app->runtime_failure()) show_runtime_failure(product, *failure);
  // A task that outlived the clean-up's bound still uses the application: it stays, and the
  // process ends around it, without exit handlers (the caller's part).
  if (!app->tasks_ended()) {
    std::fprintf(stderr, "A task was still running at the end; it is left to the end of the process\n");
    (void)app.release();
    if (!ran) return Error(ran.error());
    return Ended{false};
  }
  // The application's COM references have to be released before the apartment closes.
  app.reset();
  CoUninitialize();
  if (!ran) return Error(ran.error());
  return Ended{};
}

}  // namespace ortavine::shell::webview2
