#include "shell/webview2/webview2_app.hpp"

#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "shell/webview2/environment_options.hpp"

namespace ortavine::shell::webview2 {

using nlohmann::json;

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
  CoTaskMemFree(local);
  if (base.empty()) return Error("the local application data folder is unknown: " + hresult_text(found));
  return base + L"\\" + platform::wide_text(identifier) + L"\\EBWebView";
}

}  // namespace

Webview2App::Webview2App(AppConfig config)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      main_queue_([this] { PostMessageW(queue_window_, wake_message, 0, 0); }),
      // Commands mostly wait on the network or the disk; the pool grows past this when they all do.
      tasks_(std::max(2u, std::thread::hardware_concurrency())) {
  register_window_classes();
  queue_window_ = CreateWindowExW(0, queue_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(queue_window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

Webview2App::~Webview2App() {
  // The instance's thread calls into this application.
  if (config_.instance) config_.instance->stop_serving();
  quitting_ = true;
  main_queue_.discard();
  clean_up_before_exit();
  main_queue_.discard();
  // Windows still open when start-up failed go before the environment they came from.
  std::vector<std::shared_ptr<Webview2Window>> left;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, window] : windows_) left.push_back(window);
  }
  for (auto& window : left) window->destroy();
  environment_.reset();
  if (queue_window_) {
    SetWindowLongPtrW(queue_window_, GWLP_USERDATA, 0);
    DestroyWindow(queue_window_);
  }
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

LRESULT CALLBACK Webview2App::queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == wake_message) {
    if (auto* app = reinterpret_cast<Webview2App*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
      app->main_queue_.drain();
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void Webview2App::clean_up_before_exit() {
  // Nothing reaches a page any more: the tasks' answers and events go nowhere.
  quitting_ = true;
  tasks_ended_ = tasks_.end();
}

Result<std::filesystem::path> Webview2App::app_data_dir() const {
  return platform::app_data_dir(config_.identity.identifier);
}

std::shared_ptr<Window> Webview2App::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> Webview2App::create_window(const WindowSettings& settings) {
  if (on_main_thread()) return create_window_on_main(settings);
  if (quitting_) return Error("the application is shutting down");
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
  auto future = promise->get_future();
  post_to_main([this, settings, promise] { promise->set_value(create_window_on_main(settings)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The message loop ended before it got to the request.
    return Error("the application is shutting down");
  }
}

Result<std::shared_ptr<Window>> Webview2App::create_window_on_main(const WindowSettings& settings) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(settings.label)) {
      return Error("a window with label `" + settings.label + "` already exists");
    }
  }
  auto window = std::make_shared<Webview2Window>(*this, settings);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, window);
  }
  if (auto built = window->build(); !built) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(settings.label);
    return Error(built.error());
  }
  return std::shared_ptr<Window>(window);
}

void Webview2App::emit(std::string_view event, std::string payload_json) {
  // The payload goes to pages as it stands, so it must be JSON and nothing else.
  if (json::parse(payload_json, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "Dropped event %.*s: its payload is not JSON\n", static_cast<int>(event.size()),
                 event.data());
    return;
  }
  post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
    std::vector<std::shared_ptr<Webview2Window>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) windows.push_back(window);
    }
    auto data = "{\"event\":" + json(event).dump() + ",\"payload\":" + payload + "}";
    for (auto& window : windows) window->deliver("event", 0, data);
  });
}

void Webview2App::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
  auto window = std::static_pointer_cast<Webview2Window>(get_window(label));
  if (!window) return;
  auto data = "{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}";
  window->deliver("event", 0, data);
}

void Webview2App::post_to_main(std::function<void()> work) {
  if (quitting_) return;
  main_queue_.post(std::move(work));
}

void Webview2App::spawn(std::function<void()> task) { tasks_.spawn(std::move(task)); }

void Webview2App::window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  if (!last) return;
  // Transfers and waits end now, while the loop winds down.
  tasks_.cancel_signal().cancel();
  PostQuitMessage(0);
}

HMONITOR Webview2App::opening_monitor() {
  if (auto window = std::static_pointer_cast<Webview2Window>(get_window(last_focused_))) {
    if (HWND handle = window->handle()) return MonitorFromWindow(handle, MONITOR_DEFAULTTOPRIMARY);
  }
  POINT pointer{};
  if (GetCursorPos(&pointer)) return MonitorFromPoint(pointer, MONITOR_DEFAULTTOPRIMARY);
  return MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
}

void Webview2App::pump_until(const std::function<bool()>& done) {
  MSG message;
  while (!loop_ended_ && !done()) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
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
  if (FAILED(started)) {
    outcome = started;
  } else {
    pump_until([&] { return done; });
  }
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
  trust_ = std::make_unique<CertificateTrust>(config_.extra_ca_file);

  if (config_.start_window) {
    auto window = create_window_on_main(*config_.start_window);
    if (!window) return Error(window.error());
    // The setup hook finds the start-up window with its web view, as on the other platform.
    auto start = std::static_pointer_cast<Webview2Window>(*window);
    pump_until([&] { return start->web_view_settled(); });
    if (auto failed = start->web_view_failure()) return Error(*failed);
  }
  if (config_.setup) {
    if (auto ready = config_.setup(*this); !ready) return Error(ready.error());
  }
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.empty()) return {};
  }
  if (config_.instance) {
    config_.instance->serve([this] {
      if (quitting_) return false;
      post_to_main([this] {
        if (config_.later_start) config_.later_start(*this);
      });
      return true;
    });
  }
  pump_until([] { return false; });
  // A start from now on waits for this process to end and then runs as usual.
  if (config_.instance) config_.instance->stop_serving();
  quitting_ = true;
  // Work that never ran is dropped, so a task waiting on it (a window it asked for) is released.
  main_queue_.discard();
  clean_up_before_exit();
  // What the tasks left for the main thread (their COM references) goes now.
  main_queue_.discard();
  return {};
}

Result<Ended> run(AppConfig config) {
  // The web view's objects live in this thread's single-threaded apartment.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com)) return Error("could not start COM: " + hresult_text(com));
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
  app.reset();
  CoUninitialize();
  if (!ran) return Error(ran.error());
  return Ended{};
}

}  // namespace ortavine::shell::webview2
