// Verifying a 1 GiB release file with its minisign signature: the updater's verification against
// `minisign -V` on the same file, key and signature, side by side, both reading from the page cache.
// Both signature forms are measured: the prehashed one minisign makes by default, and the legacy one.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "updater/minisign.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Encodes three bytes at a time into four characters, with "=" in place of the characters that
// bytes past the end would have filled. For the single byte "M" (0x4D), group is 0x4D0000: its top
// six bits are 19, "T", the next six are 16, "Q", and both later tests fail, so the result is
// "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto at = [&](std::size_t k) -> std::uint32_t {
      // Without the unsigned cast a byte of 0x80 or more could turn negative and spill ones over
      // its neighbours' bits in group.
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0;
    };
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

// A file that can't be opened reads as an empty string; no error is raised here.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ortavine-bench-verify";
  fs::create_directories(dir);
  const fs::path file = dir / "release.bin";
  constexpr std::uint64_t size = 1ull << 30;
  // A file of the right size is kept for later runs; one cut short by an interrupted run is
  // written again. The fixed seed gives the same bytes each time.
  if (!fs::exists(file) || fs::file_size(file) != size) {
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::ofstream out(file, std::ios::binary);
    // The block holds 131072 words of 8 bytes, 1 MiB, so 1024 writes land exactly on 1 GiB.
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const fs::path pub = dir / "bench.pub";
  const fs::path key = dir / "bench.key";
  // -W leaves the secret key without a password, so the signing below never stops to ask for one.
  if (!fs::exists(pub) &&
      !run("minisign -G -W -p '" + pub.string() + "' -s '" + key.string() + "' >/dev/null")) {
    return 1;
  }
  const std::string pubkey = base64(read_file(pub));
  std::printf("file: %s, %.0f MiB\n", file.c_str(), size / 1048576.0);

  int failures = 0;
  for (const bool legacy : {false, true}) {
    const fs::path sig = dir / (legacy ? "release.legacy.minisig" : "release.minisig");
    if (!run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" +
             file.string() + "' -x '" + sig.string() + "' >/dev/null")) {
      return 1;
    }
    const std::string signature = base64(read_file(sig));
    const std::string minisign =
        "minisign -V -q -p '" + pub.string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'";

    // One untimed pass of each, so both read from the page cache.
    if (!run(minisign)) return 1;
    if (auto verified = ortavine::updater::verify_file(pubkey, signature, file); !verified) {
      std::fprintf(stderr, "verification failed: %s\n", verified.error().c_str());
      return 1;
    }
    // The fastest of five rounds counts, which drops rounds slowed by other work; 1e9 only has to
    // exceed the first measurement.
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 5; ++round) {
      auto start = Clock::now();
      if (!ortavine::updater::verify_file(pubkey, signature, file)) ++failures;
      ours = std::min(ours, seconds_since(start));
      start = Clock::now();
      // This interval also holds the start of a shell and of the minisign process, which the
      // updater's in-process call doesn't pay.
      if (!run(minisign)) ++failures;
      theirs = std::min(theirs, seconds_since(start));
    }
    const char* form = legacy ? "legacy (Ed)" : "prehashed (ED)";
    std::printf("%s signature\n", form);
    std::printf("  updater verify_file: %.3f s\n", ours);
    std::printf("  minisign -V:         %.3f s\n", theirs);
    // Below 1 the updater is faster: 0.5 s against 1.0 s prints 0.50.
    std::printf("  time ratio (updater / minisign): %.2f\n", ours / theirs);
  }
  return failures == 0 ? 0 : 1;
}
