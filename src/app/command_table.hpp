// The command table: the names pages may call, each bound to the launcher's command with the
// build's settings.
#pragma once

#include <string>

#include "shell/commands.hpp"

namespace ortavine::app {

shell::CommandTable command_table();
// The same with another content server (tests serve their own, on a port of their own).
shell::CommandTable command_table(std::string content_origin);

}  // namespace ortavine::app
