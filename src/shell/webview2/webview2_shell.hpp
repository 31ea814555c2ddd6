// The WebView2 backend of the shell: runs an application built from an AppConfig with Win32
// windows holding WebView2 web views until its last window has closed.
#pragma once

#include "platform/result.hpp"
#include "shell/app_config.hpp"

namespace ortavine::shell::webview2 {

// Starts the shell and runs its message loop; returns when the last window has closed. Fails, with
// the shell's error text, when it can't start (no WebView2 loader or runtime, the start-up window
// can't be made, the setup hook failed). A missing loader or runtime is also shown to the player in
// a message box, since a windowed program's standard error reaches nobody.
Result<Ended> run(AppConfig config);

}  // namespace ortavine::shell::webview2
