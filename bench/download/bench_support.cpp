#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "launcher/cache.hpp"

namespace ortavine::bench {

namespace fs = std::filesystem;

namespace {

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

ContentServer::ContentServer(const fs::path& work_dir, const std::vector<fs::path>& roots)
    : work_dir_(work_dir) {
  fs::create_directories(work_dir_ / "temp");
  const std::string pki =
      "bash '" ORTAVINE_SOURCE_DIR "/scripts/make-test-pki' '" + (work_dir_ / "pki").string() + "'";
  if (std::system(pki.c_str()) != 0) throw std::runtime_error("could not make the benchmark's certificates");

  std::ofstream conf(work_dir_ / "nginx.conf");
  conf << "daemon off;\nworker_processes 1;\npid " << (work_dir_ / "nginx.pid").string() << ";\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 100000;\n  default_type "
          "application/octet-stream;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << kind << "_temp_path " << (work_dir_ / "temp" / kind).string() << ";\n";
  }
  std::vector<int> ports;
  for (const auto& root : roots) {
    const int port = free_port();
    ports.push_back(port);
    origins_.push_back("https://127.0.0.1:" + std::to_string(port));
    conf << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
         << "    ssl_certificate " << (work_dir_ / "pki" / "server.pem").string() << ";\n"
         << "    ssl_certificate_key " << (work_dir_ / "pki" / "server.key").string() << ";\n"
         << "    root " << root.string() << ";\n  }\n";
  }
  conf << "}\n";
  conf.close();

  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string error_log = (work_dir_ / "error.log").string();
    const std::string config = (work_dir_ / "nginx.conf").string();
    ::execlp("nginx", "nginx", "-e", error_log.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int port : ports) {
    for (int i = 0; !accepts(port); ++i) {
      if (i == 100)
        throw std::runtime_error("nginx did not start; see " + (work_dir_ / "error.log").string());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

ContentServer::~ContentServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
}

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

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::vector<fs::path> make_file_set(const fs::path& dir, int count, std::uint64_t total) {
  std::mt19937_64 random(42);
  // Sizes vary from a few KiB to about 1 MiB around the mean, and add up to exactly `total`.
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(count));
  std::uint64_t sum = 0;
  for (auto& size : sizes) sum += size = 4096 + random() % (1 << 20);
  std::uint64_t scaled = 0;
  for (auto& size : sizes)
    scaled += size = static_cast<std::uint64_t>(static_cast<long double>(size) * total / sum);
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

std::string manifest_for(const fs::path& dir, const std::vector<fs::path>& files) {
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
