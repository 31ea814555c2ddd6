// The launcher's entry point: assembles the configuration, runs the shell until the last window
// has closed, and ends with 0, or with 101 and a line on stderr when start-up fails.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/startup.hpp"
#include "build_config.hpp"
#include "net/http_client.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

#ifdef _WIN32
#include <windows.h>

#include "shell/webview2/webview2_shell.hpp"
#else
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

// Whether every thread that could still touch libcurl, OpenSSL or the task pool has been joined.
// Returning from main then runs the exit handlers (OpenSSL's clean-up among them) with nobody
// beside them; otherwise the process must end without them.
using AllJoined = bool;

ortavine::Result<AllJoined> run_shell(ortavine::shell::AppConfig config) {
#ifdef _WIN32
  auto ended = ortavine::shell::webview2::run(std::move(config));
#else
  auto ended = ortavine::shell::gtk::run(std::move(config));
#endif
  if (!ended) return ortavine::Error(ended.error());
  return ended->every_task_joined;
}

// How long a second start waits for the running launcher to take it over; it answers at once
// unless it is itself still starting or on its way out.
constexpr std::chrono::seconds hand_over_patience{10};

int run_launcher(bool automation) {
  auto config = ortavine::app::build_config(automation);
  if (!config) {
    std::fprintf(stderr, "Failed to assemble the application configuration: %s\n", config.error().c_str());
    return 101;
  }
  // One launcher per player: a start while one runs for the same data folder leaves the player to
  // it. If that can't be settled the launcher starts all the same; the player gets a window.
  auto data_dir = ortavine::platform::app_data_dir(config->identity.identifier);
  auto instance = data_dir ? ortavine::platform::claim_instance(*data_dir, hand_over_patience)
                           : ortavine::Result<std::unique_ptr<ortavine::platform::RunningInstance>>(
                                 ortavine::Error(data_dir.error()));
  if (instance && !*instance) return 0;
  if (!instance) {
    std::fprintf(stderr, "Could not check for a launcher already running: %s\n", instance.error().c_str());
  } else {
    config->instance = std::move(*instance);
  }
  auto ran = run_shell(std::move(*config));
  if (!ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
    return 101;
  }
  // A name look-up given up on a cancelled request goes on in a resolver thread nobody joins.
  if (!*ran || ortavine::net::lookups_may_still_run()) ortavine::platform::exit_process(0);
  return 0;
}

}  // namespace

#ifdef _WIN32
// A GUI program: no console, and the command line stays UTF-16 (platform::process_arguments reads it).
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run_launcher(false); }
#else
int main(int argc, char** argv) {
  // Only automation builds know a switch; every other build ignores its arguments (they are handed
  // on to a launcher installer, never read as options).
  bool automation = false;
  if constexpr (ortavine::build_config::automation) {
    for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
  }
  return run_launcher(automation);
}
#endif
