/*
 * Starts a helper program with its standard input and error stream joined to pipes, and its
 * standard output discarded. A single poll loop feeds the input and collects the error text
 * together, since doing one after the other could leave both processes waiting on a full pipe. The
 * loop ends when the error stream closes; the child is then waited for and its status returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.hpp"
#include "program.hpp"

// POSIX leaves this declaration to the program; it is passed on so that the helper gets our
// environment.
extern char** environ;

namespace ortavine::publish {

namespace {

// Owns both ends of a pipe, with -1 for an end that is not open, so every early return closes what
// is left.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

Result<void> make_pipe(Pipe& pipe) {
  int ends[2];
  // Close-on-exec keeps the original ends out of the helper, whose duplicates on 0 and 2 lack the
  // flag. If it inherited the write end of its own input, it would never see that input end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error(platform::last_os_error_text());
  pipe.read_end = ends[0];
  pipe.write_end = ends[1];
  return {};
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

Result<ProgramOutcome> run_program(const std::vector<std::string>& argv, const std::string& input) {
  Pipe in, err;
  if (auto made = make_pipe(in); !made) return Error(made.error());
  if (auto made = make_pipe(err); !made) return Error(made.error());

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, err.write_end, STDERR_FILENO);

  // The pointers lead into `argv`, which must hold at least the program's name.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // Returns the error number itself rather than setting errno. Spawning happens before SIGPIPE is
  // ignored, because an ignored signal stays ignored in the new program.
  const int spawned = ::posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ);
  if (spawned != 0) return Error(platform::os_error_text(spawned));
  // Our copy of the error pipe's write end must go, or reading would never reach the end.
  in.close_read();
  err.close_write();

  // A program that doesn't read its input must not block us, nor kill us with SIGPIPE.
  struct sigaction ignore {
  }, previous{};
  // With the signal ignored, writing to a closed pipe fails with EPIPE instead. The setting is
  // process-wide, so the old one is restored after the loop.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  std::size_t written = 0;
  ::fcntl(in.write_end, F_SETFL, O_NONBLOCK);
  ::fcntl(err.read_end, F_SETFL, O_NONBLOCK);
  std::string error_text;
  std::array<char, 4096> buffer{};
  bool error_open = true;
  while (error_open) {
    std::array<pollfd, 2> watched{};
    watched[0] = {err.read_end, POLLIN, 0};
    watched[1] = {in.write_end, POLLOUT, 0};
    const nfds_t count = in.write_end >= 0 ? 2 : 1;
    if (::poll(watched.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 2 && watched[1].revents) {
      if (written < input.size()) {
        const ssize_t n = ::write(in.write_end, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // The helper no longer reads: the rest counts as written, so the pipe is closed below.
        if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      }
      // Closing tells the helper its input is complete; with empty input this happens the first
      // time the pipe is ready.
      if (written >= input.size()) in.close_write();
    }
    // Any event leads to a read, since a hangup may come without POLLIN and shows up as a read of
    // 0.
    if (watched[0].revents) {
      const ssize_t n = ::read(err.read_end, buffer.data(), buffer.size());
      if (n > 0) {
        // Bounded: a helper that floods its error stream only has its first part reported.
        if (error_text.size() < 64 * 1024) error_text.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        error_open = false;
      }
    }
  }
  in.close_write();
  ::sigaction(SIGPIPE, &previous, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramOutcome outcome;
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!error_text.empty() && (error_text.back() == '\n' || error_text.back() == '\r'))
    error_text.pop_back();
  outcome.error_text = std::move(error_text);
  return outcome;
}

}  // namespace ortavine::publish
