// Digest throughput of compute_file_hash against `openssl dgst -sha256` over the same folder of
// 2,000 files (1 GiB in all), both on one core, both from the page cache.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "launcher/cache.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<fs::path> make_folder(const fs::path& dir, std::uint64_t& total) {
  constexpr int files = 2000;
  constexpr std::uint64_t all = 1ull << 30;
  std::vector<fs::path> paths;
  std::mt19937_64 random(42);
  // Sizes vary from a few KiB to about 1 MiB around the mean, and add up to exactly 1 GiB.
  std::vector<std::uint64_t> sizes(files);
  std::uint64_t sum = 0;
  for (auto& size : sizes) sum += size = 4096 + random() % (1 << 20);
  total = 0;
  for (int i = 0; i < files; ++i) {
    sizes[i] = sizes[i] * all / sum;
    total += sizes[i];
  }
  sizes.back() += all - total;
  total = all;

  fs::create_directories(dir);
  std::vector<char> block(1 << 20);
  for (auto& byte : block) byte = static_cast<char>(random());
  for (int i = 0; i < files; ++i) {
    fs::path path = dir / ("file" + std::to_string(i) + ".bin");
    paths.push_back(path);
    if (fs::exists(path) && fs::file_size(path) == sizes[i]) continue;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&i), sizeof i);  // no two files alike
    for (std::uint64_t left = sizes[i] - sizeof i; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  return paths;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-hash";
  std::uint64_t total = 0;
  const auto paths = make_folder(dir, total);
  std::printf("folder: %s, %zu files, %.0f MiB\n", dir.c_str(), paths.size(), total / 1048576.0);

  std::string list;
  for (const auto& path : paths) list += " '" + path.string() + "'";
  const std::string openssl = "openssl dgst -sha256" + list + " > /dev/null";

  // One untimed pass of each so both read from the page cache.
  if (std::system(openssl.c_str()) != 0) return 1;
  for (const auto& path : paths) (void)ortavine::launcher::compute_file_hash(path);

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (const auto& path : paths) {
      if (!ortavine::launcher::compute_file_hash(path)) return 1;
    }
    ours = std::min(ours, seconds_since(start));
    start = Clock::now();
    if (std::system(openssl.c_str()) != 0) return 1;
    theirs = std::min(theirs, seconds_since(start));
  }
  const double mib = total / 1048576.0;
  std::printf("compute_file_hash:    %.3f s  %.0f MiB/s\n", ours, mib / ours);
  std::printf("openssl dgst -sha256: %.3f s  %.0f MiB/s\n", theirs, mib / theirs);
  std::printf("throughput ratio (compute_file_hash / openssl): %.2f\n", theirs / ours);
  return 0;
}
