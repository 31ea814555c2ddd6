#include "launcher/game_window.hpp"

#include <filesystem>
#include <system_error>

#include "launcher/cache.hpp"

namespace ortavine::launcher {

namespace {

constexpr std::string_view null_result = "null";

}  // namespace

shell::WindowSettings game_window_settings() {
  shell::WindowSettings settings;
  settings.label = std::string(game_window_label);
  settings.url = "game://localhost/index.html";
  settings.title = "Ortavine";
  settings.fullscreen = true;
  settings.resizable = false;
  return settings;
}

shell::CommandResult launch_game(shell::AppHandle& app) {
  if (app.get_window(game_window_label)) {
    // Playing already: only the launcher goes out of the way; the game window stays as it is.
    if (auto launcher = app.get_window(launcher_window_label)) {
      if (auto hidden = launcher->hide(); !hidden) return Error(hidden.error());
    }
    return std::string(null_result);
  }

  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());
  std::error_code error;
  // Any entry named index.html will do, a directory included; the page itself is the scheme's business.
  (void)std::filesystem::status(*cache_dir / "index.html", error);
  if (error) return Error("Game files not found. Please download updates first.");

  auto launcher = app.get_window(launcher_window_label);
  if (launcher) {
    if (auto hidden = launcher->hide(); !hidden) return Error(hidden.error());
  }

  auto game = app.create_window(game_window_settings());
  if (!game) {
    // With the launcher hidden and no game window the player would be left with no window at all
    // and never see the error. A game window that exists after all (a launch that overlapped this
    // one won) is playing, and the launcher stays out of its way.
    if (launcher && !app.get_window(game_window_label)) {
      (void)launcher->show();
      (void)launcher->set_focus();
    }
    return Error(game.error());
  }
  (*game)->on_window_event([&app](const shell::WindowEvent& event) { on_game_window_event(app, event); });
  return std::string(null_result);
}

shell::CommandResult close_launcher(shell::AppHandle& app) {
  auto launcher = app.get_window(launcher_window_label);
  if (!launcher) return std::string(null_result);
  if (auto closed = launcher->close(); !closed) return Error(closed.error());
  return std::string(null_result);
}

shell::CommandResult check_launcher_update(shell::AppHandle&) {
  return std::string("\"Checking for launcher updates...\"");
}

void on_game_window_event(shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  auto launcher = app.get_window(launcher_window_label);
  if (!launcher) return;
  (void)launcher->show();
  (void)launcher->set_focus();
}

}  // namespace ortavine::launcher
