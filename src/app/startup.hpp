// Start-up: the shell's configuration as this build defines it (identity, the launcher window,
// the packaged pages, what is registered and in which order), and the hook run once it is up.
#pragma once

#include <string_view>

#include "platform/result.hpp"
#include "shell/app_config.hpp"

namespace ortavine::app {

// The launcher window as the application configuration gives it.
shell::WindowSettings launcher_window_settings();

// Focuses the launcher window when there is one; never fails.
Result<void> focus_launcher(shell::AppHandle& app);

// A later start of the program handed over to this one: the game window comes forward while it is
// up, else the launcher window (shown again if the page had hidden it).
void bring_forward(shell::AppHandle& app);

// The whole configuration, in start-up order. Fails when it can't be assembled.
Result<shell::AppConfig> build_config(bool automation);
// The same with another content server origin for the updater's endpoint.
Result<shell::AppConfig> build_config(bool automation, std::string_view content_origin);

}  // namespace ortavine::app
