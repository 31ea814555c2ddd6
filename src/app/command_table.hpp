// The command table: the names pages may call, each bound to the launcher's command with the
// build's settings.
#pragma once

#include "shell/commands.hpp"

namespace ortavine::app {

shell::CommandTable command_table();

}  // namespace ortavine::app
