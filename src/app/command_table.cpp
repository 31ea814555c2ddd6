#include "app/command_table.hpp"

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "launcher/cache.hpp"
#include "launcher/download.hpp"
#include "launcher/game_window.hpp"
#include "launcher/update_check.hpp"

namespace ortavine::app {

namespace {

// A command answering with a text answers with it as a JSON string.
shell::CommandResult as_json_text(Result<std::string> text) {
  if (!text) return Error(text.error());
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The content server is trusted through the public roots, plus the build's extra root in test builds.
// Transfers end at once when the application does.
net::ClientOptions content_client(const shell::AppHandle& app) {
  net::ClientOptions options;
  options.extra_ca_file = build_config::ca_file;
  options.cancel = app.cancel_signal();
  return options;
}

}  // namespace

shell::CommandTable command_table() { return command_table(build_config::content_origin); }

shell::CommandTable command_table(std::string content_origin) {
  shell::CommandTable table;
  table["get_cache_info"] = [](shell::AppHandle& app) { return as_json_text(launcher::get_cache_info(app)); };
  table["check_launcher_update"] = launcher::check_launcher_update;
  table["launch_game"] = launcher::launch_game;
  table["close_launcher"] = launcher::close_launcher;
  table["check_for_updates"] = [content_origin](shell::AppHandle& app) {
    return as_json_text(launcher::check_for_updates(app, content_origin, content_client(app)));
  };
  table["download_updates"] = [content_origin](shell::AppHandle& app) -> shell::CommandResult {
    if (auto done = launcher::download_updates(app, content_origin, content_client(app)); !done) {
      return Error(done.error());
    }
    return "null";
  };
  return table;
}

}  // namespace ortavine::app
