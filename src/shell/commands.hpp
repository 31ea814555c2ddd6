// The command table: names the pages may call, each a function of the application handle that
// answers with JSON text (success) or an error text (the promise's rejection reason).
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::shell {

// A command's success value as JSON text ("null" for a command without a value).
using CommandResult = Result<std::string>;
using Command = std::function<CommandResult(AppHandle&)>;

// Names are matched byte for byte; a name that is not in the table is answered by the shell with
// "Command <name> not found".
using CommandTable = std::map<std::string, Command, std::less<>>;

std::string command_not_found_text(std::string_view name);

}  // namespace ortavine::shell
