// The running process as the operating system sees it (its program file and arguments), starting
// another program detached from it, and ending it with a status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::platform {

// The path of the running program's file, or the OS error text.
Result<std::filesystem::path> current_exe_path();

// The arguments the process was started with, without the program path, as the OS hands them over.
std::vector<std::string> process_arguments();

// Starts `program` with `parameters`, a command-line text in the Windows form, and does not wait
// for it. On Windows this is ShellExecuteW's "open"; elsewhere the text is split by the rules a
// Windows program applies to its own command line and the program is spawned in a new session, so
// it outlives us. A bare program name is searched in PATH.
Result<void> start_detached(const std::filesystem::path& program, std::string_view parameters);

// Splits a Windows-form command-line text into arguments, the way a Windows program started with
// it would see them (quotes group, backslashes escape only before a quote).
std::vector<std::string> split_command_line(std::string_view parameters);

#ifdef _WIN32
// UTF-8 text as the wide (UTF-16) text the Windows API takes, and back.
std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);
#endif

// Ends the process at once with `status`, without running other threads' or static destructors;
// standard streams are flushed first.
[[noreturn]] void exit_process(int status);

}  // namespace ortavine::platform
