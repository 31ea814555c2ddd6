// The WebView2 runtime is reached through the SDK's WebView2Loader.dll, loaded from the program's
// own folder by its full path and never from the search path, where another folder's DLL could
// stand in for it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/result.hpp"
#include "shell/webview2/com.hpp"

namespace ortavine::shell::webview2 {

using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// Why the runtime can't be reached: `text` for standard error, `missing` for the player (what is
// missing and where).
struct RuntimeFailure {
  std::string text;
  std::string missing;
};

// The loader's entry point. The DLL stays loaded for the life of the process.
std::expected<CreateEnvironmentFunction, RuntimeFailure> load_runtime_loader();

// The failure of an environment the loader could not make.
RuntimeFailure environment_failure(HRESULT result);

// The text of a failed COM call, with the system's message for it.
std::string hresult_text(HRESULT result);

// Tells the player what is missing, in a message box (blocks until it is closed).
void show_runtime_failure(const std::string& product_name, const RuntimeFailure& failure);

}  // namespace ortavine::shell::webview2
