// The download's window against a real HTTP/2 server over TLS (node's http2 module, in a process of
// its own): the in-process test server speaks HTTP/1.1 only, where each request in flight needs a
// connection of its own, so it can't show how many streams share one connection.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "launcher/download.hpp"
#include "launcher/staged_writer.hpp"
#include "launcher/transfer_window.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "shell/fake/fake_shell.hpp"
#include "test_server.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef _WIN32

// The node server of http2_server.mjs, serving `root` until destroyed.
class Http2Server {
 public:
  // Empty when node or the server can't start here.
  static std::unique_ptr<Http2Server> start(const fs::path& root, int delay_ms) {
    auto server = std::unique_ptr<Http2Server>(new Http2Server);
    if (!server->spawn(root, delay_ms)) return nullptr;
    return server;
  }

  ~Http2Server() {
    if (pid_ <= 0) return;
    ::close(to_server_);  // the server ends once its input closes
    ::close(from_server_);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The most streams that were open on the server at the same time.
  std::optional<int> peak() const {
    net::ClientOptions options;
    options.extra_ca_file = test::ca_file();
    net::HttpClient client(options);
    auto answer = client.get(origin() + "/peak");
    if (!answer || answer->head.status != 200) return std::nullopt;
    return std::stoi(answer->body);
  }

 private:
  Http2Server() = default;

  bool spawn(const fs::path& root, int delay_ms) {
    const std::string node = ORTAVINE_NODE;
    if (node.empty() || !fs::exists(node)) return false;
    int in[2], out[2];
    if (::pipe(in) != 0) return false;
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {node,
                                     HTTP2_SERVER_SCRIPT,
                                     root.string(),
                                     (test::pki_dir() / "server.pem").string(),
                                     (test::pki_dir() / "server.key").string(),
                                     "--delay",
                                     std::to_string(delay_ms)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_server_ = in[1];
    from_server_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return false;
    }
    // The port, on the first line; node starts in well under a second, but sanitizer runs on a busy
    // machine are slow.
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd ready{from_server_, POLLIN, 0};
      if (::poll(&ready, 1, 20000) != 1) return false;
      char bytes[64];
      const ssize_t n = ::read(from_server_, bytes, sizeof bytes);
      if (n <= 0) return false;
      line.append(bytes, static_cast<std::size_t>(n));
    }
    port_ = std::stoi(line);
    return port_ > 0;
  }

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int port_ = 0;
};

struct WindowCase {
  const char* name;
  int files;
  std::size_t size;
  int delay_ms;  // how late the server answers each file
  int fewest;    // streams that must have been open at once, at least
  int most;      // and at most
};

// What the stage of each transfer in flight costs, for a file of `size` bytes: the buffers the file
// can fill.
std::uint64_t stage_cost(std::size_t size) {
  const std::size_t capacity = StagedWriter::capacity_for(size);
  return StagedWriter::buffers_for(size, capacity) * capacity;
}

TEST(DownloadOverHttp2, KeepsAsManyStreamsInFlightAsTheRoundTripNeedsAndTheBudgetAllows) {
  const int smallest = static_cast<int>(TransferWindow::smallest);
  const int largest = static_cast<int>(TransferWindow::largest);
  const WindowCase cases[] = {
      // How far the window opens here depends on how quickly this server answers (node reads each
      // file on a thread of its own first); the rule itself is TransferWindow's test.
      {"small files, answered at once", 200, 16 * 1024, 0, 2, largest},
      // Each answer 50 ms late: the window grows to cover that (with 32 in flight, 400 files would
      // take 0.6 s; with 128, 0.2 s).
      {"small files, each answered 50 ms late", 400, 16 * 1024, 50, 3 * smallest, largest},
      // Each of these needs the largest stage: the budget, not the stream limit, bounds the window.
      {"larger files, each answered 50 ms late", 64, 600 * 1024, 50,
       static_cast<int>(download_buffer_budget / stage_cost(600 * 1024)) / 2,
       static_cast<int>(download_buffer_budget / stage_cost(600 * 1024))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = fs::path(::testing::TempDir()) / ("download_http2_" + std::to_string(c.delay_ms) +
                                                            "_" + std::to_string(std::random_device{}()));
    fs::remove_all(root);
    std::mt19937_64 random(static_cast<std::uint64_t>(c.files));
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < c.files; ++i) {
      std::string bytes(c.size, '\0');
      for (auto& byte : bytes) byte = static_cast<char>(random());
      const std::string path = "f" + std::to_string(i) + ".bin";
      test::write_file(root / "server" / "files" / path, bytes);
      entries.push_back({{"path", path}, {"hash", test::sha256_hex(bytes)}, {"size", bytes.size()}});
    }
    test::write_file(root / "server" / "manifest.json",
                     nlohmann::json{{"version", "1.0"}, {"files", entries}}.dump());

    auto server = Http2Server::start(root / "server", c.delay_ms);
    if (!server) {
      fs::remove_all(root);
      GTEST_SKIP() << "node's HTTP/2 server could not start here";
    }
    shell::FakeApp app{root / "data"};
    net::ClientOptions options;
    options.extra_ca_file = test::ca_file();
    options.connect_timeout = 15s;
    options.stall_timeout = 5s;
    const auto done = download_updates(app, server->origin(), options);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(app.events().size(), static_cast<std::size_t>(c.files));
    for (int i = 0; i < c.files; ++i) {
      const fs::path file = root / "data" / "game_cache" / ("f" + std::to_string(i) + ".bin");
      EXPECT_EQ(fs::file_size(file), c.size) << file;
    }
    // Every stream open at the server is a transfer in flight with its stage.
    const auto peak = server->peak();
    ASSERT_TRUE(peak.has_value());
    EXPECT_GE(*peak, c.fewest);
    EXPECT_LE(*peak, c.most);
    server.reset();
    fs::remove_all(root);
  }
}

#endif

}  // namespace
}  // namespace ortavine::launcher
