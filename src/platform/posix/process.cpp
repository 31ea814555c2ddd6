/*
 * Reads this process's own path and arguments from /proc/self, spawns other programs and ends the
 * process. A detached start turns the parameter text into an argv through split_command_line, then
 * spawns with file actions and attributes whose wrappers release them on every return.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/os_error.hpp"

extern char** environ;

namespace ortavine::platform {

Result<std::filesystem::path> current_exe_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Error(os_error_text(error));
  return path;
}

std::vector<std::string> process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // A zero byte ends an argument, so "app\0\0x\0" yields "app", "" and "x": empty arguments are
  // kept, and the final terminator adds none.
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    arguments.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program path
  return arguments;
}

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

Result<void> start_detached(const std::filesystem::path& program, std::string_view parameters) {
  std::vector<std::string> arguments = split_command_line(parameters);
  arguments.insert(arguments.begin(), program.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of `arguments`, so the program name is inserted before
  // this and the vector must stay unchanged until the spawn returns.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  // The program must not read from our terminal or hold it; its output still goes where ours goes.
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  // A bare "tool" is looked up in PATH, while "./tool" has a parent path and is used as given.
  const bool search = !program.has_parent_path();
  const int error =
      search ? posix_spawnp(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), environ)
             : posix_spawn(&pid, argv[0], &actions.actions, &attributes.attributes, argv.data(), environ);
  // The spawn functions return the error number itself, so errno isn't consulted.
  if (error != 0) return Error(os_error_text(error));
  return {};
}

void exit_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace ortavine::platform
