// download_updates against curl fetching the same URLs in one process over one kept-alive
// connection, from the same local HTTPS server into an empty folder: 2,000 files of 1 GiB in all,
// then a single 1 GiB file. Prints the time ratio and both peak memories.
// Usage: bench_download [work folder] [rounds] [many|one]; the best time of the rounds counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "launcher/download.hpp"
#include "shell/fake/fake_shell.hpp"

namespace fs = std::filesystem;
using namespace ortavine;

namespace {

// The measured side: one download_updates into an empty cache, in a process of its own.
int fetch(const char* origin, const char* ca_file, const char* data_dir) {
  shell::FakeApp app{fs::path(data_dir)};
  net::ClientOptions options;
  options.extra_ca_file = ca_file;
  auto done = launcher::download_updates(app, origin, options);
  if (!done) {
    std::fprintf(stderr, "download_updates: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

struct Set {
  const char* name;
  fs::path root;
  std::vector<fs::path> files;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3], argv[4]);

  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-download";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  constexpr std::uint64_t gib = 1ull << 30;
  std::vector<Set> sets = {{"2,000 files, 1 GiB", work / "content-many", {}},
                           {"one 1 GiB file", work / "content-one", {}}};
  sets[0].files = bench::make_file_set(sets[0].root / "files", 2000, gib);
  sets[1].files = bench::make_file_set(sets[1].root / "files", 1, gib);
  for (auto& set : sets) {
    std::ofstream(set.root / "manifest.json") << bench::manifest_for(set.root / "files", set.files);
  }
  bench::ContentServer server(work / "server", {sets[0].root, sets[1].root});
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("load average before the runs: %.2f\n", bench::load_average());
  int failures = 0;
  const std::string only = argc > 3 ? argv[3] : "";
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const auto& set = sets[s];
    if (!only.empty() && only != (s == 0 ? "many" : "one")) continue;
    const std::string origin = server.origin(s);
    const fs::path ours_dir = work / "out-ours";
    const fs::path curl_dir = work / "out-curl";
    const fs::path config = work / "curl.cfg";
    {
      std::ofstream out(config);
      out << "url = \"" << origin << "/manifest.json\"\noutput = \"" << (curl_dir / "manifest.json").string()
          << "\"\n";
      for (const auto& file : set.files) {
        out << "url = \"" << origin << "/files/" << file.generic_string() << "\"\noutput = \""
            << (curl_dir / "game_cache" / file).string() << "\"\n";
      }
    }
    const std::vector<std::string> ours = {self, "--fetch", origin, server.ca_file(), ours_dir.string()};
    const std::vector<std::string> curl = {
        "curl", "-sS", "--fail", "--create-dirs", "--cacert", server.ca_file(), "-K", config.string()};

    bench::ChildRun best_ours{true, 1e9, 1e9, 0}, best_curl{true, 1e9, 1e9, 0};
    for (int round = 0; round < rounds; ++round) {
      // Alternate who goes first, so neither always meets a warmer page cache.
      for (int turn = 0; turn < 2; ++turn) {
        const bool ours_turn = (round + turn) % 2 == 0;
        fs::remove_all(ours_turn ? ours_dir : curl_dir);
        const auto run = bench::run_program(ours_turn ? ours : curl);
        auto& best = ours_turn ? best_ours : best_curl;
        best.ok = best.ok && run.ok;
        best.seconds = std::min(best.seconds, run.seconds);
        best.cpu_seconds = std::min(best.cpu_seconds, run.cpu_seconds);
        best.peak_mib = std::max(best.peak_mib, run.peak_mib);
      }
    }
    fs::remove_all(ours_dir);
    fs::remove_all(curl_dir);
    if (!best_ours.ok || !best_curl.ok) {
      std::printf("%s: a run failed (ours %s, curl %s)\n", set.name, best_ours.ok ? "ok" : "failed",
                  best_curl.ok ? "ok" : "failed");
      ++failures;
      continue;
    }
    const double ratio = best_ours.seconds / best_curl.seconds;
    std::printf(
        "%s: download_updates %.3f s (CPU %.2f s, peak %.1f MiB), curl %.3f s (CPU %.2f s, peak %.1f MiB): "
        "%.2fx curl's time%s\n",
        set.name, best_ours.seconds, best_ours.cpu_seconds, best_ours.peak_mib, best_curl.seconds,
        best_curl.cpu_seconds, best_curl.peak_mib, ratio, ratio <= 1.1 ? "" : " (target: at most 1.1x)");
    if (s == 1 && best_ours.peak_mib >= 64) std::printf("  peak memory above the 64 MiB target\n");
  }
  return failures == 0 ? 0 : 1;
}
