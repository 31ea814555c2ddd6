// check_for_updates over a current cache of 2,000 files (1 GiB in all) against
// `openssl dgst -sha256` over the same files, both from the page cache, both as fresh processes.
// Prints how many times faster the check is (target: at least 1.5x on two cores).
// Usage: bench_check [work folder] [rounds]; the best time of the rounds counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "launcher/update_check.hpp"
#include "shell/fake/fake_shell.hpp"

namespace fs = std::filesystem;
using namespace ortavine;

namespace {

// The measured side: one check, which must find every file current.
int check(const char* origin, const char* ca_file, const char* data_dir) {
  shell::FakeApp app{fs::path(data_dir)};
  net::ClientOptions options;
  options.extra_ca_file = ca_file;
  auto answer = launcher::check_for_updates(app, origin, options);
  if (!answer || *answer != "Game is up to date (vbench)") {
    std::fprintf(stderr, "check_for_updates: %s\n", answer ? answer->c_str() : answer.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--check") == 0) return check(argv[2], argv[3], argv[4]);

  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-check";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path data = work / "data";
  const fs::path cache = data / "game_cache";
  const auto files = bench::make_file_set(cache, 2000, 1ull << 30);
  fs::create_directories(work / "content");
  std::ofstream(work / "content" / "manifest.json") << bench::manifest_for(cache, files);
  bench::ContentServer server(work / "server", {work / "content"});

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> ours = {self, "--check", server.origin(0), server.ca_file(), data.string()};
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  for (const auto& file : files) openssl.push_back((cache / file).string());

  // One untimed run of each, so that both read from the page cache.
  if (!bench::run_program(ours).ok || !bench::run_program(openssl).ok) {
    std::printf("a warm-up run failed\n");
    return 1;
  }
  std::printf("load average before the runs: %.2f\n", bench::load_average());
  double best_ours = 1e9, best_openssl = 1e9;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool ours_turn = (round + turn) % 2 == 0;
      const auto run = bench::run_program(ours_turn ? ours : openssl);
      if (!run.ok) {
        std::printf("%s failed\n", ours_turn ? "check_for_updates" : "openssl");
        return 1;
      }
      double& best = ours_turn ? best_ours : best_openssl;
      best = std::min(best, run.seconds);
    }
  }
  const double speedup = best_openssl / best_ours;
  std::printf(
      "2,000 files, 1 GiB, all current: check_for_updates %.3f s, openssl dgst -sha256 %.3f s: %.2fx "
      "faster%s\n",
      best_ours, best_openssl, speedup, speedup >= 1.5 ? "" : " (target: at least 1.5x)");
  return 0;
}
