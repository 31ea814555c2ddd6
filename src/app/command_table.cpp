#include "app/command_table.hpp"

#include <nlohmann/json.hpp>

#include "launcher/cache.hpp"
#include "launcher/game_window.hpp"

namespace ortavine::app {

namespace {

// A command answering with a text answers with it as a JSON string.
shell::CommandResult as_json_text(Result<std::string> text) {
  if (!text) return Error(text.error());
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

shell::CommandTable command_table() {
  shell::CommandTable table;
  table["get_cache_info"] = [](shell::AppHandle& app) { return as_json_text(launcher::get_cache_info(app)); };
  table["check_launcher_update"] = launcher::check_launcher_update;
  table["launch_game"] = launcher::launch_game;
  table["close_launcher"] = launcher::close_launcher;
  // Owners of the other commands add them here: check_for_updates, download_updates.
  return table;
}

}  // namespace ortavine::app
