/*
 * Puts together the configuration the shell runs with: it makes sure the start page is packaged,
 * then hands a builder the hooks, the updater, the game scheme, the commands, the window and the
 * files. The hooks and the updater's factory are only registered here and run later, when the
 * shell calls them. The hooks find windows by label, so "launcher" must stay the same in the
 * window settings and in both hooks.
 */
#include "app/startup.hpp"

#include "app/command_table.hpp"
#include "app/packaged_pages.hpp"
#include "app/program_icon.hpp"
#include "build_config.hpp"
#include "launcher/game_protocol.hpp"
#include "updater/service.hpp"

namespace ortavine::app {

shell::WindowSettings launcher_window_settings() {
  shell::WindowSettings settings;
  settings.label = "launcher";
  settings.title = "Ortavine Launcher";
  settings.url = "index.html";
  settings.width = 1280.0;
  settings.height = 720.0;
  settings.centered = true;
  settings.resizable = false;
  settings.decorations = false;
  settings.shadow = true;
  settings.transparent = true;
  settings.visible = true;
  settings.focused = true;
  return settings;
}

Result<void> focus_launcher(shell::AppHandle& app) {
  if (auto window = app.get_window("launcher")) {
    (void)window->set_focus();  // a refused focus request must not stop start-up
  }
  return {};
}

void bring_forward(shell::AppHandle& app) {
  // While the game runs the launcher stays hidden: the player is taken to the game.
  for (const char* label : {"game", "launcher"}) {
    // The first label with a window wins, so "launcher" is looked up only when there is no "game"
    // window.
    if (auto window = app.get_window(label)) {
      (void)window->set_focus();
      return;
    }
  }
}

Result<shell::AppConfig> build_config(bool automation) {
  return build_config(automation, build_config::content_origin);
}

Result<shell::AppConfig> build_config(bool automation, std::string_view content_origin) {
  auto pages = packaged_pages();
  // The start window opens index.html, so a build without it fails here with a clear text, before
  // anything is registered.
  if (shell::find_packaged_file(pages, "/index.html") == nullptr) {
    return Error("the packaged pages have no index.html");
  }

  shell::AppBuilder builder;
  builder.setup(focus_launcher);
  builder.later_start(bring_forward);
  builder.link_opener();
  // The updater reads its settings when the shell starts it: an endpoint that isn't https stops the
  // start there, as a failure of the shell.
  builder.plugin(
      "updater",
      [content_origin = std::string(content_origin)](shell::AppHandle& app) -> Result<shell::PluginHandler> {
        // This runs after build_config has returned, hence the capture's own string copy of
        // content_origin: the caller's view may no longer be valid.
        auto environment =
            updater::this_process(build_config::product_name, build_config::version, build_config::ca_file);
        // Has to be set before the environment is moved into the service below.
        environment.cancel = app.cancel_signal();
        auto service = updater::UpdaterService::create(
            updater::launcher_settings_section(content_origin, build_config::updater_pubkey),
            std::move(environment), updater::process_effects(app));
        if (!service) return Error(service.error());
        return updater::plugin_handler(*service);
      });
  builder.scheme("game", launcher::game_protocol_handler);
  // The commands keep the build's own content server; the content_origin parameter reaches only
  // the updater.
  builder.commands(command_table());

  builder.identity({build_config::product_name, build_config::version, build_config::identifier});
  builder.start_window(launcher_window_settings());
  builder.packaged_files(pages);
  builder.icon(program_icon());
  builder.automation(build_config::automation && automation);
  // Tests the first character of the path: an empty one registers no extra authority.
  if (*build_config::ca_file) {
    builder.extra_ca(build_config::ca_file, {build_config::content_origin, build_config::leaderboard_origin,
                                             build_config::font_origin});
  }
  return std::move(builder).build();
}

}  // namespace ortavine::app
