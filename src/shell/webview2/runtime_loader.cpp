/*
 * Finds the function that creates the WebView2 environment, and turns failures on the way into
 * text. load_runtime_loader gives either the entry point or a RuntimeFailure, and
 * environment_failure makes the same kind of value from a later failed HRESULT.
 * show_runtime_failure puts such a value before the player.
 */
#include "shell/webview2/runtime_loader.hpp"

#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace ortavine::shell::webview2 {

namespace {

constexpr char runtime_where[] =
    "The Microsoft Edge WebView2 Runtime comes with Windows 10 and 11. If it has been removed, install "
    "the Evergreen WebView2 Runtime from Microsoft's WebView2 page "
    "(https://developer.microsoft.com/microsoft-edge/webview2/), then start the launcher again.";

}  // namespace

std::string hresult_text(HRESULT result) {
  // Failures of the system's own calls carry their Win32 code, whose number players and support
  // know; other HRESULTs are named as they are.
  if (HRESULT_FACILITY(result) == FACILITY_WIN32) return platform::os_error_text(HRESULT_CODE(result));
  return platform::os_error_text(static_cast<int>(result));
}

std::expected<CreateEnvironmentFunction, RuntimeFailure> load_runtime_loader() {
  auto exe = platform::current_exe_path();
  if (!exe) return std::unexpected(RuntimeFailure{"the program's own folder is unknown: " + exe.error(), ""});
  auto path = exe->parent_path() / L"WebView2Loader.dll";
  auto shown = platform::utf8_text(path.wstring());
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    // Read before the messages are built, because later system calls may overwrite the thread's
    // last error.
    auto error = platform::last_os_error_text();
    return std::unexpected(
        RuntimeFailure{"could not load the WebView2 loader " + shown + ": " + error,
                       "WebView2Loader.dll is missing beside the program, at " + shown + "."});
  }
  // The cast checks nothing, so CreateEnvironmentFunction must match the export's parameters and
  // calling convention exactly.
  auto entry = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!entry) {
    auto error = platform::last_os_error_text();
    return std::unexpected(RuntimeFailure{
        "the WebView2 loader " + shown + " has no CreateCoreWebView2EnvironmentWithOptions: " + error,
        "The WebView2Loader.dll beside the program, at " + shown + ", is damaged."});
  }
  // The module is not freed, since unloading it would leave this pointer dangling.
  return entry;
}

RuntimeFailure environment_failure(HRESULT result) {
  return RuntimeFailure{"could not start the WebView2 Runtime: " + hresult_text(result),
                        "The Microsoft Edge WebView2 Runtime could not be started."};
}

void show_runtime_failure(const std::string& product_name, const RuntimeFailure& failure) {
  std::string text = product_name + " can't start.\n\n" + failure.missing + "\n\n" + runtime_where +
                     "\n\nWhat failed: " + failure.text;
  // The box has no owner window, so it can be shown before any window exists.
  MessageBoxW(nullptr, platform::wide_text(text).c_str(), platform::wide_text(product_name).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace ortavine::shell::webview2
