// download_updates against its peers fetching the same URLs from the same local HTTPS server (nginx,
// HTTP/2) into an empty folder: `curl --parallel` with 8 and with 64 transfers at once, and `aria2c -j 16`.
// Each set runs straight over loopback and through a relay that holds every byte 25 ms each way (a 50 ms
// round trip, as between a player and a content network). Sets: 2,000 files of 16 KiB; 2,000 files of 1 GiB
// in all; one 1 GiB file. Then a resume: the 1 GiB file cut off at 90 %, then fetched again, counting the
// bytes the server sends the second time. Prints the load average, each time, the ratios and the peak memory
// of every process. Usage: bench_download [work folder] [rounds] [sets...]; sets are small, many, one and
// resume (all when none is named); the best time of the rounds counts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "launcher/cache.hpp"
#include "launcher/download.hpp"
#include "shell/fake/fake_shell.hpp"

namespace fs = std::filesystem;
using namespace ortavine;
using namespace std::chrono_literals;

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
  const char* key;
  const char* name;
  fs::path root;
  std::vector<fs::path> files;
};

struct Peer {
  const char* name;
  std::vector<std::string> argv;
  fs::path out;
  bench::ChildRun best{true, 1e9, 1e9, 0};
};

void write_peer_inputs(const fs::path& work, const std::string& origin, const Set& set) {
  std::ofstream curl(work / "curl.cfg");
  std::ofstream aria(work / "aria2.txt");
  const fs::path curl_out = work / "out-curl";
  curl << "url = \"" << origin << "/manifest.json\"\noutput = \"" << (curl_out / "manifest.json").string()
       << "\"\n";
  aria << origin << "/manifest.json\n  out=manifest.json\n";
  for (const auto& file : set.files) {
    curl << "url = \"" << origin << "/files/" << file.generic_string() << "\"\noutput = \""
         << (curl_out / "game_cache" / file).string() << "\"\n";
    aria << origin << "/files/" << file.generic_string() << "\n  out=game_cache/" << file.generic_string()
         << "\n";
  }
}

void print_run(const char* name, const bench::ChildRun& run) {
  std::printf("  %-40s %8.3f s  CPU %6.2f s  peak %7.1f MiB\n", name, run.seconds, run.cpu_seconds,
              run.peak_mib);
}

// Runs the three peers `rounds` times each, in turns that rotate who goes first, and prints the
// best times and the ratios. Returns false when a run failed.
bool compare(const fs::path& work, const std::string& origin, const std::string& ca_file, const Set& set,
             const char* link, int rounds, const std::string& self) {
  write_peer_inputs(work, origin, set);
  std::vector<Peer> peers = {
      {"download_updates",
       {self, "--fetch", origin, ca_file, (work / "out-ours").string()},
       work / "out-ours"},
      {"curl --parallel --parallel-max 8",
       {"curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs", "--cacert", ca_file, "--parallel",
        "--parallel-max", "8", "-K", (work / "curl.cfg").string()},
       work / "out-curl"},
      {"curl --parallel --parallel-max 64",
       {"curl", "-sS", "--no-progress-meter", "--fail", "--create-dirs", "--cacert", ca_file, "--parallel",
        "--parallel-max", "64", "-K", (work / "curl.cfg").string()},
       work / "out-curl"},
      {"aria2c -j 16",
       {"aria2c", "-q", "-j", "16", "--ca-certificate=" + ca_file, "--allow-overwrite=true",
        "--auto-file-renaming=false", "--file-allocation=none", "--summary-interval=0", "--dir",
        (work / "out-aria2").string(), "-i", (work / "aria2.txt").string()},
       work / "out-aria2"},
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < peers.size(); ++turn) {
      auto& peer = peers[(round + turn) % peers.size()];
      fs::remove_all(peer.out);
      const auto run = bench::run_program(peer.argv);
      peer.best.ok = peer.best.ok && run.ok;
      peer.best.seconds = std::min(peer.best.seconds, run.seconds);
      peer.best.cpu_seconds = std::min(peer.best.cpu_seconds, run.cpu_seconds);
      peer.best.peak_mib = std::max(peer.best.peak_mib, run.peak_mib);
    }
  }
  for (auto& peer : peers) fs::remove_all(peer.out);

  std::printf("%s, %s (best of %d; load average now %.2f):\n", set.name, link, rounds, bench::load_average());
  bool ok = true;
  for (const auto& peer : peers) {
    if (!peer.best.ok) {
      std::printf("  %-40s a run failed\n", peer.name);
      ok = false;
    } else {
      print_run(peer.name, peer.best);
    }
  }
  if (!ok) return false;
  const double to_curl = peers[0].best.seconds / peers[1].best.seconds;
  const double to_curl64 = peers[0].best.seconds / peers[2].best.seconds;
  const double to_aria = peers[0].best.seconds / peers[3].best.seconds;
  std::printf(
      "  download_updates takes %.2fx the time of curl with 8 in flight, %.2fx with 64%s, and %.2fx "
      "aria2c's%s\n",
      to_curl, to_curl64, to_curl64 <= 1.1 ? "" : " (target: at most 1.1x)", to_aria,
      to_aria < 1.0 ? "" : " (target: below 1x)");
  std::fflush(stdout);
  return true;
}

// The 1 GiB file cut off at 90 %: the relay resets every connection there and refuses new ones,
// so the first call fails with its part kept; the second goes on from it.
bool resume(const fs::path& work, const bench::ContentServer& server, std::size_t index, const Set& set,
            const std::string& self) {
  const std::uint64_t size = fs::file_size(set.root / "files" / set.files.front());
  bench::DelayProxy relay(server.port(index), 0ms);
  const std::string origin = relay.origin();
  const fs::path data = work / "out-resume";
  fs::remove_all(data);
  const std::vector<std::string> argv = {self, "--fetch", origin, server.ca_file(), data.string()};

  relay.cut_after(size / 10 * 9);
  const auto first = bench::run_program(argv);
  std::uint64_t kept = 0;
  // Where the launcher keeps its parts; none there (the cut did not happen) counts as nothing kept.
  std::error_code missing;
  const fs::path parts = data / "game_cache" / launcher::launcher_folder_name / "partial";
  for (fs::directory_iterator it(parts, missing), end; !missing && it != end; it.increment(missing)) {
    if (it->path().extension() == ".part") kept += fs::file_size(it->path());
  }
  const std::uint64_t sent_first = relay.bytes_to_clients();
  relay.restore();
  relay.reset_count();
  const auto second = bench::run_program(argv);
  const std::uint64_t sent_second = relay.bytes_to_clients();
  fs::remove_all(data);

  std::printf("%s, cut off at 90 %% and fetched again (load average now %.2f):\n", set.name,
              bench::load_average());
  std::printf("  first call: %s after %.3f s, %.1f MiB sent, %.1f MiB kept in its part\n",
              first.ok ? "succeeded (the cut did not happen)" : "failed as it should", first.seconds,
              static_cast<double>(sent_first) / (1 << 20), static_cast<double>(kept) / (1 << 20));
  if (!second.ok) {
    std::printf("  second call failed\n");
    return false;
  }
  print_run("second call (download_updates)", second);
  const double share = static_cast<double>(sent_second) / static_cast<double>(size);
  std::printf("  the server sent %.1f MiB the second time: %.1f %% of the file's bytes%s\n",
              static_cast<double>(sent_second) / (1 << 20), 100 * share,
              share < 0.15 ? "" : " (target: under 15 %)");
  std::fflush(stdout);
  return !first.ok && share < 0.15;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3], argv[4]);

  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-download";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  const auto wanted = [&](const char* key) {
    return only.empty() || std::find(only.begin(), only.end(), key) != only.end();
  };

  constexpr std::uint64_t gib = 1ull << 30;
  std::vector<Set> sets = {{"small", "2,000 files of 16 KiB", work / "content-small", {}},
                           {"many", "2,000 files, 1 GiB in all", work / "content-many", {}},
                           {"one", "one 1 GiB file", work / "content-one", {}}};
  sets[0].files = bench::make_even_file_set(sets[0].root / "files", 2000, 16 * 1024);
  if (wanted("many")) sets[1].files = bench::make_file_set(sets[1].root / "files", 2000, gib);
  if (wanted("one") || wanted("resume")) sets[2].files = bench::make_file_set(sets[2].root / "files", 1, gib);
  for (auto& set : sets) {
    fs::create_directories(set.root);
    std::ofstream(set.root / "manifest.json") << bench::manifest_for(set.root / "files", set.files);
  }
  bench::ContentServer server(work / "server", {sets[0].root, sets[1].root, sets[2].root});
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("load average before the runs: %.2f (the machine has %u cores)\n", bench::load_average(),
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  int failures = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    if (!wanted(sets[s].key)) continue;
    if (!compare(work, server.origin(s), server.ca_file(), sets[s], "loopback", rounds, self)) ++failures;
    bench::DelayProxy far(server.port(s), 25ms);
    if (!compare(work, far.origin(), server.ca_file(), sets[s], "50 ms round trip", rounds, self)) ++failures;
  }
  if (wanted("resume") && !resume(work, server, 2, sets[2], self)) ++failures;
  return failures == 0 ? 0 : 1;
}
