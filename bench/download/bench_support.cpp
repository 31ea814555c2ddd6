/*
 * Runs what the benchmarks measure against: an nginx child that serves the test sites, a loopback
 * relay that delays, counts and cuts traffic, and a timed run of one program in a child process.
 * Test files must be complete before the manifest is built, because it hashes what is on disk. The
 * relay has one accepting thread and one more thread for each connection; they share the byte
 * count, the cut threshold and the stop flags, so a cut reaches all connections at once. Clients
 * are pointed at the relay's port instead of the server's, and the count is read after they exit.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "launcher/cache.hpp"

namespace ortavine::bench {

namespace fs = std::filesystem;

namespace {

bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. The probe
// is closed so that the caller's server can bind the number; it is a pick, not a reservation.
int free_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return ntohs(address.sin_port);
}

// Returns only once every port accepts connections, so callers can start timing at once. Entry i
// of the ports, plain ports and origins belongs to roots[i].
ContentServer::ContentServer(const fs::path& work_dir, const std::vector<fs::path>& roots)
    : work_dir_(work_dir) {
  fs::create_directories(work_dir_ / "temp");
  const std::string pki =
      "bash '" ORTAVINE_SOURCE_DIR "/scripts/make-test-pki' '" + (work_dir_ / "pki").string() + "'";
  if (std::system(pki.c_str()) != 0) throw std::runtime_error("could not make the benchmark's certificates");

  std::ofstream conf(work_dir_ / "nginx.conf");
  // With the daemon mode off, nginx stays the process forked below, so pid_ is the one to signal
  // and reap. The high keepalive_requests lets one connection carry a whole set of 2,000 files.
  conf
      << "daemon off;\nworker_processes 1;\npid " << (work_dir_ / "nginx.pid").string() << ";\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log off;\n  keepalive_requests 100000;\n  keepalive_timeout 300s;\n  default_type "
         "application/octet-stream;\n  sendfile on;\n";
  // Keeps nginx's scratch folders inside the work folder, so it needs no write access to its
  // built-in paths.
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << kind << "_temp_path " << (work_dir_ / "temp" / kind).string() << ";\n";
  }
  std::vector<int> ports;
  for (const auto& root : roots) {
    const int port = free_port();
    ports.push_back(port);
    ports_.push_back(port);
    origins_.push_back("https://127.0.0.1:" + std::to_string(port));
    // The same root without TLS, for clients such as zsync that fetch over plain HTTP.
    const int plain = free_port();
    plain_ports_.push_back(plain);
    conf << "  server {\n    listen 127.0.0.1:" << port << " ssl http2;\n"
         << "    listen 127.0.0.1:" << plain << ";\n"
         << "    ssl_certificate " << (work_dir_ / "pki" / "server.pem").string() << ";\n"
         << "    ssl_certificate_key " << (work_dir_ / "pki" / "server.key").string() << ";\n"
         << "    root " << root.string() << ";\n  }\n";
  }
  conf << "}\n";
  // Must come before the fork: it flushes the configuration, which nginx would otherwise read
  // incomplete.
  conf.close();

  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string error_log = (work_dir_ / "error.log").string();
    const std::string config = (work_dir_ / "nginx.conf").string();
    ::execlp("nginx", "nginx", "-e", error_log.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ports.insert(ports.end(), plain_ports_.begin(), plain_ports_.end());
  for (int port : ports) {
    for (int i = 0; !accepts(port); ++i) {
      // 100 waits of 50 ms give each port about 5 s. A failed exec of nginx also ends here, since
      // nothing ever listens.
      if (i == 100)
        throw std::runtime_error("nginx did not start; see " + (work_dir_ / "error.log").string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

ContentServer::~ContentServer() {
  // A failed fork would leave -1 here, and kill(-1) signals every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
}

DelayProxy::DelayProxy(int target_port, std::chrono::milliseconds one_way)
    : target_port_(target_port), delay_(one_way) {
  // Close-on-exec matters because run_program forks while relays are open: a child that inherited
  // a socket would keep its connection alive after the relay closed it.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("delay proxy: could not listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listener at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

DelayProxy::~DelayProxy() {
  // The flag is set before the wake-up so that the accepting thread sees it. That thread is joined
  // before the relays, so none can be added while they are being joined; each relay notices the
  // flag within one poll of at most 50 ms.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  ::close(listener_);
  std::lock_guard lock(mutex_);
  for (auto& relay : relays_) relay.join();
}

std::string DelayProxy::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The threshold counts from the bytes already sent, over all connections together, TLS and HTTP
// framing included. With 1,000 bytes sent, cut_after(500) cuts at 1,500. A threshold of 0 means no
// cut.
void DelayProxy::cut_after(std::uint64_t bytes) { cut_at_ = to_clients_ + bytes; }

void DelayProxy::restore() {
  // Cleared before the flag, or a relay still sending past the old threshold could set the flag
  // again.
  cut_at_ = 0;
  refusing_ = false;
}

void DelayProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    if (refusing_) {
      ::close(client);
      continue;
    }
    // Guards the list against the destructor. Finished threads stay in it until they are joined
    // there.
    std::lock_guard lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

namespace {

struct Held {
  std::chrono::steady_clock::time_point due;
  std::vector<char> bytes;
  // A send may take only part of the bytes; the next one goes on from here.
  std::size_t sent = 0;
};

// One direction of a relayed connection: bytes read from one side wait in `held` until due.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Held> held;
  // Unsent bytes in `held`, kept in step with each receive and send.
  std::size_t held_bytes = 0;
  bool ended = false;  // `from` has closed its side
  bool shut = false;   // and that close has been passed on
};

// Lingering for zero seconds makes close send a reset instead of an orderly end, so the peer sees
// a broken connection.
void reset_connection(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

}  // namespace

// Serves both directions in one thread: pass on what is due, poll, then read and stamp new bytes.
// It owns both sockets and closes them on every way out.
void DelayProxy::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  const int yes = 1;
  // Without TCP_NODELAY small writes could wait longer than the set delay; without O_NONBLOCK one
  // full socket would stall the other direction.
  for (int fd : {client, server}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Direction up, down;
  up.from = down.to = client;
  up.to = down.from = server;
  constexpr std::size_t most_held = 64 << 20;  // a bound, far above what a link of this kind holds
  std::vector<char> chunk(256 * 1024);
  bool broken = false;
  while (!stopping_ && !broken) {
    const auto now = std::chrono::steady_clock::now();
    // Pass on what is due.
    for (Direction* d : {&up, &down}) {
      // Every chunk gets the same delay and they queue in order of arrival, so the front one is
      // always due first.
      while (!d->held.empty() && d->held.front().due <= now) {
        Held& front = d->held.front();
        const ssize_t n =
            ::send(d->to, front.bytes.data() + front.sent, front.bytes.size() - front.sent, MSG_NOSIGNAL);
        if (n < 0) {
          // A full socket buffer is no failure: the chunk stays in front and is tried again once
          // poll reports room.
          if (errno != EAGAIN && errno != EWOULDBLOCK) broken = true;
          break;
        }
        front.sent += static_cast<std::size_t>(n);
        d->held_bytes -= static_cast<std::size_t>(n);
        if (d == &down) {
          const auto total = to_clients_ += static_cast<std::uint64_t>(n);
          const auto cut = cut_at_.load();
          // Checked after the send, so the crossing send overshoots by less than one chunk of 256
          // KiB.
          if (cut != 0 && total >= cut) {
            refusing_ = true;
            broken = true;
            break;
          }
        }
        if (front.sent == front.bytes.size()) d->held.pop_front();
      }
      // The close is passed on only after the held bytes, or the receiver would lose the tail. The
      // other direction may go on.
      if (d->ended && d->held.empty() && !d->shut) {
        ::shutdown(d->to, SHUT_WR);
        d->shut = true;
      }
    }
    if (broken || (up.shut && down.shut)) break;
    // Here the other connections learn of a cut that one of them triggered.
    if (refusing_ && cut_at_ != 0) {
      broken = true;
      break;
    }

    pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
    // The longest sleep, so that a stop or a cut is noticed even on an idle connection.
    auto wait = std::chrono::milliseconds(50);
    for (Direction* d : {&up, &down}) {
      pollfd& in = d->from == client ? fds[0] : fds[1];
      pollfd& out = d->to == client ? fds[0] : fds[1];
      // At the bound the relay stops asking for input, and TCP flow control then slows the sender.
      if (!d->ended && d->held_bytes < most_held) in.events |= POLLIN;
      if (!d->held.empty()) {
        const auto due = d->held.front().due;
        // Room to write is asked for only when bytes are due; an idle socket is nearly always
        // writable, and the loop would spin until then.
        if (due <= now) {
          out.events |= POLLOUT;
        } else {
          // Rounded up: 0.4 ms left becomes a 1 ms wait, where rounding down would give 0 and a
          // busy loop.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        }
      }
    }
    ::poll(fds, 2, static_cast<int>(wait.count()));
    // Taken anew after the poll. Stamped with `now`, bytes that arrived after a 30 ms sleep would
    // already be past a 25 ms delay.
    const auto arrived = std::chrono::steady_clock::now();
    for (Direction* d : {&up, &down}) {
      const pollfd& in = d->from == client ? fds[0] : fds[1];
      if (d->ended || !(in.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(d->from, chunk.data(), chunk.size(), 0);
      if (n > 0) {
        d->held.push_back({arrived + delay_, std::vector<char>(chunk.data(), chunk.data() + n), 0});
        d->held_bytes += static_cast<std::size_t>(n);
      } else if (n == 0) {
        d->ended = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        broken = true;
      }
    }
  }
  if (broken) {
    reset_connection(client);
    reset_connection(server);
  } else {
    ::close(client);
    ::close(server);
  }
}

// The time includes fork, exec and process start. Standard output is discarded but standard error
// stays visible. argv must name a program; one that cannot be started exits with 127 and counts as
// failed.
ChildRun run_program(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // wait4 reports the usage of this child, where getrusage would mix in the earlier runs.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return run;
}

// The average over the last minute, or -1 when the system gives none.
double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The fixed seed gives the same sizes each run, so files left in the folder with the right size
// are kept. `count` must be at least 1, and each file's share must hold the index written at its
// start.
std::vector<fs::path> make_file_set(const fs::path& dir, int count, std::uint64_t total) {
  std::mt19937_64 random(42);
  // Sizes vary from a few KiB to about 1 MiB around the mean, and add up to exactly `total`.
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count));
  std::uint64_t sum = 0;
  for (auto& size : sizes) sum += size = 4096 + random() % (1 << 20);
  std::uint64_t scaled = 0;
  for (auto& size : sizes)
    scaled += size = static_cast<std::uint64_t>(static_cast<long double>(size) * total / sum);
  // Rounding down loses less than a byte per file, and the last file takes the rest. Raw sizes of
  // 5,000 and 10,000 scaled to a total of 10,000 give 3,333 and 6,666, so the last becomes 6,667.
  sizes.back() += total - scaled;

  fs::create_directories(dir);
  std::vector<char> block(1 << 20);
  for (auto& byte : block) byte = static_cast<char>(random());
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path relative =
        count == 1 ? fs::path("game.pak") : fs::path("file" + std::to_string(i) + ".bin");
    paths.push_back(relative);
    const fs::path path = dir / relative;
    std::error_code error;
    if (fs::file_size(path, error) == sizes[static_cast<std::size_t>(i)] && !error) continue;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&i), sizeof i);  // no two files alike
    for (std::uint64_t left = sizes[static_cast<std::size_t>(i)] - sizeof i; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
      block[n % block.size()] ^= static_cast<char>(left);  // and no two blocks alike
    }
  }
  return paths;
}

// Like make_file_set, but each file has exactly `size` bytes, all random.
std::vector<fs::path> make_even_file_set(const fs::path& dir, int count, std::uint64_t size) {
  std::mt19937_64 random(7);
  fs::create_directories(dir);
  std::vector<char> bytes(static_cast<std::size_t>(size));
  std::vector<fs::path> paths;
  for (int i = 0; i < count; ++i) {
    const fs::path relative = "small" + std::to_string(i) + ".bin";
    paths.push_back(relative);
    std::error_code error;
    if (fs::file_size(dir / relative, error) == size && !error) continue;
    for (auto& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(dir / relative, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return paths;
}

// bench_check expects the version "bench" in the launcher's answer, and bench_delta searches the
// text for the "hash" key, so both depend on these names.
std::string manifest_for(const fs::path& dir, const std::vector<fs::path>& files) {
  // Made an array explicitly, so that an empty list is written as [] and not null.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& file : files) {
    auto digest = launcher::compute_file_hash(dir / file);
    if (!digest) throw std::runtime_error(digest.error());
    entries.push_back(
        {{"path", file.generic_string()}, {"hash", *digest}, {"size", fs::file_size(dir / file)}});
  }
  return nlohmann::json{{"version", "bench"}, {"files", entries}}.dump();
}

}  // namespace ortavine::bench
