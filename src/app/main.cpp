// The launcher's entry point: assembles the configuration, runs the shell until the last window
// has closed, and ends with 0, or with 101 and a line on stderr when start-up fails.
#include <cstdio>
#include <cstring>

#include "app/startup.hpp"
#include "build_config.hpp"
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) {
  // Only automation builds know a switch; every other build ignores its arguments (they are handed
  // on to a launcher installer, never read as options).
  bool automation = false;
  if constexpr (ortavine::build_config::automation) {
    for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
  }

  auto config = ortavine::app::build_config(automation);
  if (!config) {
    std::fprintf(stderr, "Failed to assemble the application configuration: %s\n", config.error().c_str());
    return 101;
  }
  if (auto ran = ortavine::shell::gtk::run(std::move(*config)); !ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().c_str());
    return 101;
  }
  return 0;
}
