// An update of one large file whose old version the player has, made by download_updates (chunk
// index and ranges), against the same update fetched whole, and against zsync (over plain HTTP
// from the same nginx) and rsync (its daemon on loopback). The file is random bytes; the new
// versions are: (a) 1 % of its bytes changed in 100 scattered places, (b) 1 MiB inserted in the
// middle, (c) the first and last 10 MiB rewritten, (d) nothing in common. For each, straight over
// loopback and through a relay that holds every byte 25 ms each way, it prints the bytes the server
// sent (counted by a relay in front of it), the time and the peak memory of every process. Beside
// the whole download into an empty cache, the same update taken whole by a launcher that has the
// old file (the server offering no index): it hashes the old file first, as any update does.
// Usage: bench_delta [work folder] [size in MiB, default 1024] [sets...] (a b c d; all when none)
//        [--rounds=N] (the three download_updates runs N times each, taking turns; the best of each
//        is printed) [--no-peers] (without zsync and rsync, which take minutes for set d)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "launcher/chunk_index.hpp"
#include "launcher/download.hpp"
#include "shell/fake/fake_shell.hpp"

namespace fs = std::filesystem;
using namespace ortavine;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t mib = 1 << 20;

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

void fill_random(std::vector<char>& bytes, std::size_t from, std::size_t length, std::mt19937_64& random) {
  for (std::size_t i = from; i < from + length; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, from + length - i));
  }
}

void write_bytes(const fs::path& path, const std::vector<char>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Set {
  std::string key;
  const char* name;
  fs::path root;
};

// A fresh data folder whose game cache holds the old file (a hard link: the download replaces the
// cache file by a rename, which leaves the old file as it was).
fs::path data_with_old(const fs::path& work, const fs::path& old_file, bool with_old) {
  const fs::path data = work / "data";
  fs::remove_all(data);
  fs::create_directories(data / "game_cache");
  if (with_old) fs::create_hard_link(old_file, data / "game_cache" / "game.bin");
  return data;
}

struct Measured {
  bench::ChildRun run;
  std::uint64_t sent = 0;
};

void print(const char* what, const Measured& m, std::uint64_t size) {
  if (!m.run.ok) {
    std::printf("  %-44s failed\n", what);
    return;
  }
  std::printf("  %-44s %8.3f s  peak %7.1f MiB  sent %11llu B = %6.2f%%\n", what, m.run.seconds,
              m.run.peak_mib, static_cast<unsigned long long>(m.sent),
              100.0 * static_cast<double>(m.sent) / static_cast<double>(size));
}

Measured through(int port, std::chrono::milliseconds one_way,
                 const std::function<std::vector<std::string>(int)>& argv) {
  bench::DelayProxy relay(port, one_way);
  Measured m;
  m.run = bench::run_program(argv(relay.port()));
  m.sent = relay.bytes_to_clients();
  return m;
}

pid_t start_rsync_daemon(const fs::path& work, int port, const std::vector<Set>& sets) {
  const fs::path conf = work / "rsyncd.conf";
  {
    std::ofstream out(conf);
    out << "use chroot = no\nuid = " << ::getuid() << "\ngid = " << ::getgid() << "\n";
    for (const auto& set : sets)
      out << "[" << set.key << "]\npath = " << (set.root / "files").string() << "\nread only = yes\n";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string config = "--config=" + conf.string();
    const std::string port_arg = "--port=" + std::to_string(port);
    ::execlp("rsync", "rsync", "--daemon", "--no-detach", config.c_str(), port_arg.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(500ms);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) return fetch(argv[2], argv[3], argv[4]);

  const fs::path work =
      fs::absolute(argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-delta");
  const std::uint64_t size = (argc > 2 ? std::max(2, std::atoi(argv[2])) : 1024) * mib;
  std::vector<std::string> only;
  int rounds = 1;
  bool peers = true;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(arg.c_str() + 9));
    } else if (arg == "--no-peers") {
      peers = false;
    } else {
      only.push_back(arg);
    }
  }
  // zsync leaves its scratch files in the current folder.
  fs::create_directories(work);
  fs::current_path(work);
  std::vector<Set> sets;
  for (const auto& [key, name] :
       std::vector<std::pair<std::string, const char*>>{{"a", "(a) 1 % changed in 100 places"},
                                                        {"b", "(b) 1 MiB inserted in the middle"},
                                                        {"c", "(c) first and last 10 MiB rewritten"},
                                                        {"d", "(d) nothing in common"}}) {
    if (only.empty() || std::find(only.begin(), only.end(), key) != only.end())
      sets.push_back({key, name, work / ("site-" + key)});
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  // The versions, made anew each run (random bytes; no two runs need agree).
  std::mt19937_64 random(2024);
  std::vector<char> old_bytes(size);
  fill_random(old_bytes, 0, size, random);
  const fs::path old_file = work / "old.bin";
  write_bytes(old_file, old_bytes);
  for (const auto& set : sets) {
    std::vector<char> bytes = old_bytes;
    if (set.key == "a") {
      const std::size_t place = size / 100 / 100;
      for (int i = 0; i < 100; ++i) {
        const std::size_t at = (size / 100) * i + random() % (size / 100 - place);
        fill_random(bytes, at, place, random);
      }
    } else if (set.key == "b") {
      std::vector<char> inserted(mib);
      fill_random(inserted, 0, mib, random);
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(size / 2), inserted.begin(), inserted.end());
    } else if (set.key == "c") {
      const std::size_t edge = std::min<std::size_t>(10 * mib, size / 4);
      fill_random(bytes, 0, edge, random);
      fill_random(bytes, size - edge, edge, random);
    } else {
      fill_random(bytes, 0, size, random);
    }
    fs::remove_all(set.root);
    const fs::path file = set.root / "files" / "game.bin";
    write_bytes(file, bytes);
    std::ofstream(set.root / "manifest.json") << bench::manifest_for(set.root / "files", {"game.bin"});
    auto index = launcher::index_file(file);
    if (!index) {
      std::fprintf(stderr, "index: %s\n", index.error().c_str());
      return 1;
    }
    fs::create_directories(set.root / "chunks");
    const std::string hash = [&] {
      const std::string manifest =
          (std::ostringstream() << std::ifstream(set.root / "manifest.json").rdbuf()).str();
      const auto at = manifest.find("\"hash\"");
      const auto begin = manifest.find('"', manifest.find(':', at)) + 1;
      return manifest.substr(begin, 64);
    }();
    std::ofstream(set.root / "chunks" / hash, std::ios::binary) << launcher::write_chunk_index(*index);
    const std::string zsyncmake =
        "cd '" + (set.root / "files").string() + "' && zsyncmake -u game.bin -o game.bin.zsync game.bin";
    if (peers && std::system(zsyncmake.c_str()) != 0) {
      std::fprintf(stderr, "zsyncmake failed\n");
      return 1;
    }
  }
  // The measured programs start as forks of this one: what it holds would count in their peak.
  old_bytes.clear();
  old_bytes.shrink_to_fit();
  std::vector<fs::path> roots;
  for (const auto& set : sets) roots.push_back(set.root);
  // The same sites without their indexes, for the update taken whole.
  for (const auto& set : sets) {
    const fs::path twin = work / ("site-" + set.key + "-no-index");
    fs::remove_all(twin);
    fs::create_directories(twin / "files");
    fs::create_hard_link(set.root / "files" / "game.bin", twin / "files" / "game.bin");
    fs::copy_file(set.root / "manifest.json", twin / "manifest.json");
    roots.push_back(twin);
  }
  bench::ContentServer server(work / "server", roots);
  const int rsync_port = bench::free_port();
  const pid_t rsyncd = start_rsync_daemon(work, rsync_port, sets);

  std::printf("load average before the runs: %.2f (the machine has %u cores); file of %llu MiB\n",
              bench::load_average(), std::thread::hardware_concurrency(),
              static_cast<unsigned long long>(size / mib));
  std::fflush(stdout);
  int failures = 0;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const Set& set = sets[s];
    const std::uint64_t new_size = fs::file_size(set.root / "files" / "game.bin");
    const std::uint64_t index_size = fs::file_size(fs::directory_iterator(set.root / "chunks")->path());
    const fs::path out = work / "out";
    auto ours = [&](bool with_old) {
      return [&, with_old](int port) {
        const fs::path data = data_with_old(work, old_file, with_old);
        return std::vector<std::string>{self, "--fetch", "https://127.0.0.1:" + std::to_string(port),
                                        server.ca_file(), data.string()};
      };
    };
    auto zsync = [&](int port) {
      fs::remove_all(out);
      fs::create_directories(out);
      return std::vector<std::string>{"zsync",
                                      "-q",
                                      "-i",
                                      old_file.string(),
                                      "-o",
                                      (out / "game.bin").string(),
                                      "http://127.0.0.1:" + std::to_string(port) + "/files/game.bin.zsync"};
    };
    auto rsync = [&](int port) {
      fs::remove_all(out);
      fs::create_directories(out);
      fs::create_hard_link(old_file, out / "game.bin");
      return std::vector<std::string>{
          "rsync", "-q", "--ignore-times",
          "rsync://127.0.0.1:" + std::to_string(port) + "/" + set.key + "/game.bin",
          (out / "game.bin").string()};
    };
    std::printf("%s (load average now %.2f):\n", set.name, bench::load_average());
    for (const auto& [link, delay] : {std::pair{"loopback", 0ms}, std::pair{"50 ms round trip", 25ms}}) {
      Measured delta, whole, whole_over_old;
      auto keep_best = [](Measured& best, const Measured& run, int round) {
        if (round == 0 || (run.run.ok && (!best.run.ok || run.run.seconds < best.run.seconds))) best = run;
      };
      for (int round = 0; round < rounds; ++round) {
        keep_best(delta, through(server.port(s), delay, ours(true)), round);
        keep_best(whole, through(server.port(s), delay, ours(false)), round);
        keep_best(whole_over_old, through(server.port(sets.size() + s), delay, ours(true)), round);
      }
      Measured z, r;
      if (peers) {
        z = through(server.plain_port(s), delay, zsync);
        r = through(rsync_port, delay, rsync);
      }
      std::printf(" %s:\n", link);
      print("download_updates, old file in the cache", delta, new_size);
      print("download_updates, the whole file", whole, new_size);
      print("download_updates, the whole file, old file in the cache", whole_over_old, new_size);
      if (rounds > 1) std::printf("  (download_updates: the best of %d runs each)\n", rounds);
      if (peers) {
        print("zsync", z, new_size);
        print("rsync", r, new_size);
      }
      if (!delta.run.ok || !whole.run.ok || !whole_over_old.run.ok) ++failures;
      if (delay == 0ms) {
        std::printf("delta %s: sent %llu = %.2f%% of the file\n", set.key.c_str(),
                    static_cast<unsigned long long>(delta.sent),
                    100.0 * static_cast<double>(delta.sent) / static_cast<double>(new_size));
        if (peers && z.run.ok)
          std::printf("  %.2fx the bytes zsync sent%s\n",
                      static_cast<double>(delta.sent) / static_cast<double>(z.sent),
                      static_cast<double>(delta.sent) <= 1.5 * static_cast<double>(z.sent)
                          ? ""
                          : " (target: at most 1.5x)");
        if (set.key == "d" && whole.run.ok) {
          // Both counts include TLS and HTTP framing, so the whole download is the yardstick.
          std::printf(
              "  the whole download sent %llu B, the index is %llu B: the delta sent %lld B beyond both\n",
              static_cast<unsigned long long>(whole.sent), static_cast<unsigned long long>(index_size),
              static_cast<long long>(delta.sent) - static_cast<long long>(whole.sent + index_size));
        }
      } else {
        std::printf("  the delta takes %.2fx the whole download's time%s\n",
                    delta.run.seconds / whole.run.seconds,
                    delta.run.seconds <= whole.run.seconds ? "" : " (target: at most 1x)");
        std::printf("  and %.2fx the time of the update taken whole over the old file\n",
                    delta.run.seconds / whole_over_old.run.seconds);
      }
      std::fflush(stdout);
    }
  }
  ::kill(rsyncd, SIGTERM);
  ::waitpid(rsyncd, nullptr, 0);
  fs::remove_all(work / "data");
  fs::remove_all(work / "out");
  return failures == 0 ? 0 : 1;
}
