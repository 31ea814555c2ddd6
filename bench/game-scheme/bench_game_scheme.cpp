// The game scheme against `cat` over the same files, both from the page cache: requests per second
// for 2,000 small assets, bytes per second for one 100 MiB file, and the peak resident memory of a
// process that serves a small file against one that serves the 100 MiB file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher/game_protocol.hpp"
#include "shell/fake/fake_shell.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// About what WebKit asks of a body stream at a time.
constexpr std::size_t drain_chunk = 64 * 1024;

void write_file(const fs::path& path, std::uint64_t size, const std::vector<char>& block,
                std::uint64_t stamp) {
  if (fs::exists(path) && fs::file_size(path) == size) return;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // A stamp first, so no two files are alike.
  out.write(reinterpret_cast<const char*>(&stamp),
            static_cast<std::streamsize>(std::min<std::uint64_t>(size, 8)));
  for (std::uint64_t left = size - std::min<std::uint64_t>(size, 8); left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// One request as the shell makes it, its body read to the end. Returns the bytes served, or -1.
long long serve(const ortavine::shell::AppHandle& app, const std::string& uri) {
  auto response = ortavine::launcher::handle_game_protocol(app, {uri, "GET"});
  if (!response || response->status != 200 || !response->body) return -1;
  static thread_local std::vector<std::byte> buffer(drain_chunk);
  long long total = 0;
  for (;;) {
    auto got = response->body->read(buffer);
    if (!got) return -1;
    if (*got == 0) return total;
    total += static_cast<long long>(*got);
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "bench_game_scheme: %s failed\n", what);
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set of a child process that serves `uri` once, in KiB.
long peak_rss_kib(const fs::path& data_dir, const std::string& uri) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/proc/self/exe", "bench_game_scheme", "--serve-once", data_dir.c_str(), uri.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve-once") == 0) {
    ortavine::shell::FakeApp app{fs::path(argv[2])};
    return serve(app, argv[3]) >= 0 ? 0 : 1;
  }

  const fs::path root =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-game-scheme";
  const fs::path data_dir = root / "data";
  const fs::path cache = data_dir / "game_cache";
  std::mt19937_64 random(42);
  std::vector<char> block(1 << 20);
  for (auto& byte : block) byte = static_cast<char>(random());

  // Small assets as a game has them: 1 to 32 KiB, a few folders deep, under the usual extensions.
  constexpr int small_count = 2000;
  const char* extensions[] = {"js", "css", "png", "json", "ogg", "svg", "woff2"};
  std::vector<std::string> small_names;
  std::uint64_t small_bytes = 0;
  for (int i = 0; i < small_count; ++i) {
    const std::string name = "assets/" + std::to_string(i % 16) + "/asset" + std::to_string(i) + "." +
                             extensions[i % std::size(extensions)];
    const std::uint64_t size = 1024 + random() % (31 * 1024);
    write_file(cache / name, size, block, i);
    small_names.push_back(name);
    small_bytes += size;
  }
  constexpr std::uint64_t big_size = 100ull << 20;
  write_file(cache / "video.bin", big_size, block, small_count);
  write_file(cache / "tiny.bin", 4096, block, small_count + 1);

  ortavine::shell::FakeApp app{data_dir};
  // Relative names keep the command under the kernel's limit for one argument (128 KiB).
  std::string cat_small = "cd '" + cache.string() + "' && cat";
  for (const auto& name : small_names) cat_small += " " + name;
  cat_small += " > /dev/null";
  const std::string cat_big = "cat '" + (cache / "video.bin").string() + "' > /dev/null";

  // One untimed pass of each, so everything comes from the page cache.
  if (std::system(cat_small.c_str()) != 0 || std::system(cat_big.c_str()) != 0) return fail("cat");
  for (const auto& name : small_names) {
    if (serve(app, "game://localhost/" + name) < 0) {
      std::fprintf(stderr, "serving %s failed\n", name.c_str());
      return 1;
    }
  }
  if (serve(app, "game://localhost/video.bin") != static_cast<long long>(big_size)) return fail("video.bin");

  double ours_small = 1e9, cat_small_s = 1e9, ours_big = 1e9, cat_big_s = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    for (const auto& name : small_names) {
      if (serve(app, "game://localhost/" + name) < 0) return fail(name.c_str());
    }
    ours_small = std::min(ours_small, seconds_since(start));
    start = Clock::now();
    if (std::system(cat_small.c_str()) != 0) return fail("cat");
    cat_small_s = std::min(cat_small_s, seconds_since(start));

    start = Clock::now();
    if (serve(app, "game://localhost/video.bin") != static_cast<long long>(big_size))
      return fail("video.bin");
    ours_big = std::min(ours_big, seconds_since(start));
    start = Clock::now();
    if (std::system(cat_big.c_str()) != 0) return fail("cat");
    cat_big_s = std::min(cat_big_s, seconds_since(start));
  }

  const long rss_tiny = peak_rss_kib(data_dir, "game://localhost/tiny.bin");
  const long rss_big = peak_rss_kib(data_dir, "game://localhost/video.bin");
  if (rss_tiny < 0 || rss_big < 0) return fail("measuring the peak resident memory");

  const double mib = big_size / 1048576.0;
  std::printf("folder: %s\n", root.c_str());
  std::printf("small assets: %d files, %.1f MiB in all, %zu KiB read at a time\n", small_count,
              small_bytes / 1048576.0, drain_chunk / 1024);
  std::printf("  game scheme: %.3f s  %.0f requests/s\n", ours_small, small_count / ours_small);
  std::printf("  cat:         %.3f s  %.0f files/s (one process for all files)\n", cat_small_s,
              small_count / cat_small_s);
  std::printf("  requests/s ratio (game scheme / cat): %.2f\n", cat_small_s / ours_small);
  std::printf("one 100 MiB file:\n");
  std::printf("  game scheme: %.3f s  %.0f MiB/s\n", ours_big, mib / ours_big);
  std::printf("  cat:         %.3f s  %.0f MiB/s\n", cat_big_s, mib / cat_big_s);
  std::printf("  throughput ratio (game scheme / cat): %.2f\n", cat_big_s / ours_big);
  std::printf("peak resident memory of one request:\n");
  std::printf("  4 KiB file:   %ld KiB\n", rss_tiny);
  std::printf("  100 MiB file: %ld KiB (%+ld KiB)\n", rss_big, rss_big - rss_tiny);
  return 0;
}
