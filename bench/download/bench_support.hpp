// What the update benchmarks share: a local HTTPS content server (nginx in its own process, with a
// throwaway certificate made for the run, so its work never counts against ours), a relay that
// delays every byte like a long link, the file set, and measuring a child process's wall time and
// peak memory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ortavine::bench {

class ContentServer {
 public:
  // One origin per root folder, each on its own port, HTTP/2 offered (and a plain HTTP port beside
  // it); keys and logs go to `work_dir`.
  ContentServer(const std::filesystem::path& work_dir, const std::vector<std::filesystem::path>& roots);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // "https://127.0.0.1:<port>" of roots[i].
  const std::string& origin(std::size_t i) const { return origins_.at(i); }
  int port(std::size_t i) const { return ports_.at(i); }
  // The same root over plain HTTP/1.1, for peers that speak no TLS (zsync).
  int plain_port(std::size_t i) const { return plain_ports_.at(i); }
  // The CA that signed the server's certificate.
  std::string ca_file() const { return (work_dir_ / "pki" / "ca.pem").string(); }

 private:
  std::filesystem::path work_dir_;
  std::vector<std::string> origins_;
  std::vector<int> ports_;
  std::vector<int> plain_ports_;
  pid_t pid_ = -1;
};

// A TCP relay on loopback that holds every byte for a fixed time in each direction before passing
// it on, as a link with that one-way delay would (bandwidth is left alone). It also counts the bytes
// it hands to clients and can cut every connection once a number of them has gone through.
class DelayProxy {
 public:
  DelayProxy(int target_port, std::chrono::milliseconds one_way);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const;

  // Bytes handed to clients since the last reset.
  std::uint64_t bytes_to_clients() const { return to_clients_; }
  void reset_count() { to_clients_ = 0; }

  // Once `bytes` more have gone to clients, resets every connection and refuses new ones (they are
  // closed at once) until restore().
  void cut_after(std::uint64_t bytes);
  void restore();

 private:
  void accept_loop();
  void relay(int client);

  int listener_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> to_clients_ = 0;
  std::atomic<std::uint64_t> cut_at_ = 0;  // 0: never
  std::atomic<bool> refusing_ = false;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

// Peak resident memory and wall time of a child process.
struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  double peak_mib = 0;
};

// A TCP port on loopback that was free a moment ago.
int free_port();

// The one-minute load average, printed beside the figures: the ratios assume a quiet machine.
double load_average();

// Runs a program in a fresh child process and measures it; its output goes to /dev/null, its
// errors stay visible. Peak memory is the child's own maximum resident set.
ChildRun run_program(const std::vector<std::string>& argv);

// Files of the benchmark set: `count` files adding up to `total` bytes, sizes spread around the
// mean, no two alike. Kept between runs when the sizes still match.
std::vector<std::filesystem::path> make_file_set(const std::filesystem::path& dir, int count,
                                                 std::uint64_t total);

// `count` files of exactly `size` bytes each, no two alike.
std::vector<std::filesystem::path> make_even_file_set(const std::filesystem::path& dir, int count,
                                                      std::uint64_t size);

// The manifest of `files` (paths relative to `dir`) with their real digests.
std::string manifest_for(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& files);

}  // namespace ortavine::bench
