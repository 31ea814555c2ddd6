// The WebKitGTK backend of the shell: runs an application built from an AppConfig with GTK 3
// windows and WebKitGTK web views until its last window has closed.
#pragma once

#include "platform/result.hpp"
#include "shell/app_config.hpp"

namespace ortavine::shell::gtk {

// Starts the shell and runs its event loop; returns when the last window has closed. Fails, with
// the shell's error text, when it can't start (no display, the start-up window can't be made, the
// setup hook failed).
Result<Ended> run(AppConfig config);

}  // namespace ortavine::shell::gtk
