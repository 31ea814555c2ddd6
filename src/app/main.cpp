// The launcher's entry point: assembles the configuration, runs the shell until the last window
// has closed, and ends with 0, or with 101 and a line on stderr when start-up fails.
#include <cstdio>
#include <cstring>

#include "app/startup.hpp"
#include "build_config.hpp"

#ifdef _WIN32
#include <windows.h>

#include "shell/webview2/webview2_shell.hpp"
#else
#include "shell/gtk/gtk_shell.hpp"
#endif

namespace {

ortavine::Result<void> run_shell(ortavine::shell::AppConfig config) {
#ifdef _WIN32
  return ortavine::shell::webview2::run(std::move(config));
#else
  return ortavine::shell::gtk::run(std::move(config));
#endif
}

int run_launcher(bool automation) {
  auto config = ortavine::app::build_config(automation);
  if (!config) {
    std::fprintf(stderr, "Failed to assemble the application configuration: %s\n", config.error().c_str());
    return 101;
  }
  if (auto ran = run_shell(std::move(*config)); !ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
    return 101;
  }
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
