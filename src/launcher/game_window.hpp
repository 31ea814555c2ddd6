// The game window and the window commands: launching the game (the launcher hides while it runs),
// closing the launcher, the fixed launcher-update answer, and the game window's close listener.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/commands.hpp"

namespace ortavine::launcher {

inline constexpr std::string_view launcher_window_label = "launcher";
inline constexpr std::string_view game_window_label = "game";

// Label `game`, "Ortavine", borderless fullscreen, not resizable, at the game's entry page;
// everything else as the shell makes a new window.
shell::WindowSettings game_window_settings();

// Hides the launcher window and opens the game window (or only hides the launcher when the game
// is already running). Answers "null", or: get_cache_dir's error, "Game files not found. Please
// download updates first." when the cache has no index.html, or the shell's text.
shell::CommandResult launch_game(shell::AppHandle& app);

// Asks the shell to close the launcher window, if there is one. Answers "null" or the shell's text.
shell::CommandResult close_launcher(shell::AppHandle& app);

// Always the JSON string "Checking for launcher updates...".
shell::CommandResult check_launcher_update(shell::AppHandle& app);

// For each event of the game window: on a close request, shows and focuses the launcher window
// (failures ignored) and lets the game window close.
void on_game_window_event(shell::AppHandle& app, const shell::WindowEvent& event);

}  // namespace ortavine::launcher
