// What the update benchmarks share: a local HTTPS content server (nginx in its own process, with a
// throwaway certificate made for the run, so its work never counts against ours), the file set,
// and measuring a child process's wall time and peak memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ortavine::bench {

class ContentServer {
 public:
  // One origin per root folder, each on its own port; keys and logs go to `work_dir`.
  ContentServer(const std::filesystem::path& work_dir, const std::vector<std::filesystem::path>& roots);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // "https://127.0.0.1:<port>" of roots[i].
  const std::string& origin(std::size_t i) const { return origins_.at(i); }
  // The CA that signed the server's certificate.
  std::string ca_file() const { return (work_dir_ / "pki" / "ca.pem").string(); }

 private:
  std::filesystem::path work_dir_;
  std::vector<std::string> origins_;
  pid_t pid_ = -1;
};

// Peak resident memory and wall time of a child process.
struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  double peak_mib = 0;
};

// The one-minute load average, printed beside the figures: the ratios assume a quiet machine.
double load_average();

// Runs a program in a fresh child process and measures it; its output goes to /dev/null, its
// errors stay visible. Peak memory is the child's own maximum resident set.
ChildRun run_program(const std::vector<std::string>& argv);

// Files of the benchmark set: `count` files adding up to `total` bytes, sizes spread around the
// mean, no two alike. Kept between runs when the sizes still match.
std::vector<std::filesystem::path> make_file_set(const std::filesystem::path& dir, int count,
                                                 std::uint64_t total);

// The manifest of `files` (paths relative to `dir`) with their real digests.
std::string manifest_for(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files);

}  // namespace ortavine::bench
