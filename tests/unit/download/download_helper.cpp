// A second launcher process for the download tests: runs one download_updates against the given
// server into the given data folder and ends with 0 on success, 1 (and the error on stderr) on
// failure.
#include <cstdio>

#include "launcher/download.hpp"
#include "shell/fake/fake_shell.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_helper ORIGIN DATA_DIR CA_FILE\n");
    return 2;
  }
  ortavine::shell::FakeApp app{std::filesystem::path(argv[2])};
  ortavine::net::ClientOptions options;
  options.extra_ca_file = argv[3];
  auto done = ortavine::launcher::download_updates(app, argv[1], options);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
