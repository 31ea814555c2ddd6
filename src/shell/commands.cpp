/*
 * Puts the name between fixed words: "load" gives "Command load not found".
 */
#include "shell/commands.hpp"

namespace ortavine::shell {

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace ortavine::shell
