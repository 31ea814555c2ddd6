// Running a helper program (minisign) without a shell in between: arguments pass unchanged, the
// standard input comes from a text, and what it writes to its error stream comes back.
#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::publish {

struct ProgramOutcome {
  int exit_status = -1;    // the exit status, or -1 when a signal ended it
  std::string error_text;  // its standard error, with the trailing line breaks removed
};

// Runs argv[0] (looked up in PATH) with argv and waits for it. Fails only when it can't be started.
Result<ProgramOutcome> run_program(const std::vector<std::string>& argv, const std::string& input);

}  // namespace ortavine::publish
