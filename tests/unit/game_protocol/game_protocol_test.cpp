#include "launcher/game_protocol.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os_error_check.hpp"
#include "platform/os_error.hpp"
#include "scratch_files.hpp"
#include "shell/bridge.hpp"
#include "shell/fake/fake_shell.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

class Recorder : public shell::SchemeResponder {
 public:
  explicit Recorder(std::vector<shell::SchemeResponse>& answers) : answers_(answers) {}
  void respond(shell::SchemeResponse response) override { answers_.push_back(std::move(response)); }

 private:
  std::vector<shell::SchemeResponse>& answers_;
};

std::string drain(shell::BodySource& body, std::size_t chunk) {
  std::string bytes;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto got = body.read(buffer);
    if (!got) {
      ADD_FAILURE() << "body read failed: " << got.error();
      break;
    }
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return bytes;
}

struct Answer {
  int status = 0;
  Headers headers;
  std::optional<std::string> body;  // absent: no body at all
  std::string log;                  // what went to stderr
};

class GameProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::scratch_dir("game_protocol");
    data_ = root_ / "data";
    cache_ = data_ / "game_cache";
    fs::create_directories(cache_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every request goes through the registered handler, as the shell would make it; the fake runs
  // the task at once, so the answer is there when the call returns.
  static Answer ask(shell::FakeApp& app, const std::string& uri, const std::string& method = "GET",
                    std::size_t chunk = 4096) {
    std::vector<shell::SchemeResponse> answers;
    ::testing::internal::CaptureStderr();
    game_protocol_handler(app, shell::SchemeRequest{uri, method}, std::make_unique<Recorder>(answers));
    Answer answer;
    answer.log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers.size(), 1u) << uri << ": the responder must be called exactly once";
    if (answers.empty()) return answer;
    answer.status = answers[0].status;
    answer.headers = answers[0].headers;
    if (answers[0].body) answer.body = drain(*answers[0].body, chunk);
    return answer;
  }

  fs::path root_, data_, cache_;
};

// Every answer, error or not, carries the policy of the pages that hold the bridge.
const Headers policy = {{"Content-Security-Policy", std::string(shell::trusted_page_policy)}};

// What reading a directory as a file gives: EISDIR, or ERROR_INVALID_FUNCTION on Windows.
std::string directory_read_log() {
#ifdef _WIN32
  return "Error handling game protocol: " + platform::os_error_text(ERROR_INVALID_FUNCTION) + "\n";
#else
  return "Error handling game protocol: Is a directory (os error 21)\n";
#endif
}

Headers served_as(std::string type) {
  return {{"Content-Type", std::move(type)}, {"Access-Control-Allow-Origin", "*"}, policy[0]};
}

TEST_F(GameProtocolTest, RequestPathsAndTheirAnswers) {
  // Each cache file holds its own name, so a body shows which file was served.
  for (const char* name : {"index.html", "assets/app.js", "LOGO.PNG", "page.htm", "mod.mjs", "anim.gif",
                           "pic.webp", "README", ".hidden", "a b.png", "c%20d.png", "sub/inner.css"}) {
    test::write_file(cache_ / name, name);
  }
  test::write_file(data_ / "x", "next to the cache");
  test::write_file(cache_ / ".ortavine-launcher" / "partial" / "x.part", "the launcher's own");
  test::write_file(data_ / "game_cache2" / "x", "in a sibling whose name starts like the cache's");
  test::write_file(root_ / "outside" / "secret.png", "outside");
  if (test::can_make_links()) {
    fs::create_symlink(root_ / "outside" / "secret.png", cache_ / "link-out.png");
    fs::create_symlink(root_ / "outside", cache_ / "dir-out");
    fs::create_symlink("assets/app.js", cache_ / "alias.js");
    fs::create_symlink(cache_ / "index.html", cache_ / "absolute-alias.html");
  }
#ifndef _WIN32
  // Opening a FIFO for reading waits for a writer; the pool's workers must never wait on one.
  ASSERT_EQ(::mkfifo((cache_ / "pipe.js").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((root_ / "outside" / "pipe.js").c_str(), 0644), 0);
#endif

  const std::string is_a_directory = directory_read_log();
  const std::string octets = "application/octet-stream";
  struct Case {
    std::string uri;
    int status;
    std::string type;  // empty: no headers
    std::string body;  // the file's bytes for a 200
    std::string log = {};
    std::string method = "GET";
  };
  const Case cases[] = {
      {"game://localhost/index.html", 200, "text/html", "index.html"},
      {"game://localhost/assets/app.js", 200, "application/javascript", "assets/app.js"},
      {"game://any.other.host/index.html", 200, "text/html", "index.html"},
      {"game://localhost/index.html", 200, "text/html", "index.html", "", "HEAD"},
      {"game://localhost/index.html", 200, "text/html", "index.html", "", "POST"},
      {"game://localhost/index.html?v=3", 200, "text/html", "index.html"},
      {"game://localhost/index.html?v=/../../x", 200, "text/html", "index.html"},
      {"game://localhost//index.html", 200, "text/html", "index.html"},
      {"game://localhost///index.html", 200, "text/html", "index.html"},
      {"game://localhost/sub/inner.css", 200, "text/css", "sub/inner.css"},
      {"game://localhost/sub/../index.html", 200, "text/html", "index.html"},
#ifndef _WIN32
      // Links that stay inside the cache are followed; the type comes from the requested name.
      {"game://localhost/alias.js", 200, "application/javascript", "assets/app.js"},
      {"game://localhost/absolute-alias.html", 200, "text/html", "index.html"},
#endif
      // The cache directory itself, or one below it: found, but not readable as a file.
      {"game://localhost/", 404, "", "", is_a_directory},
      {"game://localhost", 404, "", "", is_a_directory},
      {"game://localhost/?v=3", 404, "", "", is_a_directory},
      {"game://localhost/sub", 404, "", "", is_a_directory},
#ifndef _WIN32
      // Anything but a regular file is answered like a file that can't be read.
      {"game://localhost/pipe.js", 404, "", "",
       "Error handling game protocol: Invalid argument (os error 22)\n"},
      {"game://localhost/dir-out/pipe.js", 403, "", ""},
#endif
      // Not there, or not inside: refused without a word.
      {"game://localhost/missing.png", 403, "", ""},
      {"game://localhost/assets/missing.js", 403, "", ""},
      {"game://localhost/../x", 403, "", ""},
      {"game://localhost/sub/../../x", 403, "", ""},
      {"game://localhost/../game_cache2/x", 403, "", ""},
      // The launcher's own folder is no part of the game, by any path.
      {"game://localhost/.ortavine-launcher/partial/x.part", 403, "", ""},
      {"game://localhost/sub/../.ortavine-launcher/partial/x.part", 403, "", ""},
#ifndef _WIN32
      {"game://localhost/link-out.png", 403, "", ""},
      {"game://localhost/dir-out/secret.png", 403, "", ""},
#endif
      // No percent-decoding: "%20" is three characters of the name.
      {"game://localhost/a%20b.png", 403, "", ""},
      {"game://localhost/c%20d.png", 200, "image/png", "c%20d.png"},
      // Extensions are compared exactly; anything not in the table is plain bytes.
      {"game://localhost/LOGO.PNG", 200, octets, "LOGO.PNG"},
      {"game://localhost/page.htm", 200, octets, "page.htm"},
      {"game://localhost/mod.mjs", 200, octets, "mod.mjs"},
      {"game://localhost/anim.gif", 200, octets, "anim.gif"},
      {"game://localhost/pic.webp", 200, octets, "pic.webp"},
      {"game://localhost/README", 200, octets, "README"},
      {"game://localhost/.hidden", 200, octets, ".hidden"},
  };

  shell::FakeApp app(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    const Answer answer = ask(app, c.uri, c.method);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.log, c.log);
    if (c.status == 200) {
      EXPECT_EQ(answer.headers, served_as(c.type));
      EXPECT_EQ(answer.body, c.body);
    } else {
      EXPECT_EQ(answer.headers, policy);
      EXPECT_FALSE(answer.body.has_value());
    }
  }
}

TEST(GameContentType, ByExtensionExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.html", "text/html"},
      {"a.js", "application/javascript"},
      {"a.css", "text/css"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.svg", "image/svg+xml"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},
      {"a.ogg", "audio/ogg"},
      {"music.tar.ogg", "audio/ogg"},
      {".hidden.js", "application/javascript"},
      {"a.Js", "application/octet-stream"},
      {"a.htm", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {".", "application/octet-stream"},
      {"..", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"a.\xff\xfe", "application/octet-stream"},
      {"a.html ", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(game_content_type(name), type) << name;
}

TEST_F(GameProtocolTest, CacheDirectoryUnavailableIsLoggedAnd404) {
  shell::FakeApp no_data_dir(Error("unknown path"));
  Answer answer = ask(no_data_dir, "game://localhost/index.html");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.headers, policy);
  EXPECT_FALSE(answer.body);
  EXPECT_EQ(answer.log, "Error handling game protocol: Failed to get app data dir: unknown path\n");

  test::write_file(root_ / "blocked" / "game_cache", "a file where the cache directory should be");
  shell::FakeApp blocked(root_ / "blocked");
  answer = ask(blocked, "game://localhost/index.html");
  EXPECT_EQ(answer.status, 404);
  EXPECT_TRUE(test::is_os_error(
      answer.log, "Error handling game protocol: Failed to create cache dir: ", "File exists", 17, 17, "\n"));
}

TEST_F(GameProtocolTest, MissingCacheIsCreatedAndItsFilesRefused) {
  fs::remove_all(cache_);
  shell::FakeApp app(data_);
  const Answer answer = ask(app, "game://localhost/index.html");
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.log, "");
  EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(GameProtocolTest, ACacheReachedThroughALinkIsStillTheCache) {
  // A data folder behind a link (a moved home, a mounted drive): what is inside the cache stays
  // inside, and what is outside stays outside.
  if (!test::can_make_links()) GTEST_SKIP() << "no links from std::filesystem on Windows";
  test::write_file(cache_ / "index.html", "index.html");
  test::write_file(data_ / "x", "next to the cache");
  fs::create_symlink(data_, root_ / "linked-data");
  shell::FakeApp app(root_ / "linked-data");
  EXPECT_EQ(ask(app, "game://localhost/index.html").body, "index.html");
  EXPECT_EQ(ask(app, "game://localhost/../x").status, 403);
}

TEST_F(GameProtocolTest, UnreadableFileIsLoggedAnd404) {
  if (!test::owner_can_be_locked_out())
    GTEST_SKIP() << "no permission bits that lock the owner out (root, or Windows)";
  test::write_file(cache_ / "locked.js", "x");
  fs::permissions(cache_ / "locked.js", fs::perms::none);
  shell::FakeApp app(data_);
  const Answer answer = ask(app, "game://localhost/locked.js");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.log, "Error handling game protocol: Permission denied (os error 13)\n");
}

TEST_F(GameProtocolTest, LargeFilesStreamWholeAndEachRequestReadsAfresh) {
  // Several read-ahead chunks and an odd tail, read back through buffers of awkward sizes.
  std::string bytes((3 << 20) + 7, '\0');
  std::mt19937 random(7);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  test::write_file(cache_ / "video.bin", bytes);
  shell::FakeApp app(data_);

  test::write_file(cache_ / "small.bin", "0123456789");
  EXPECT_EQ(ask(app, "game://localhost/small.bin", "GET", 1).body, "0123456789");
  for (std::size_t chunk : {1000u, 65536u, 1u << 20}) {
    const Answer answer = ask(app, "game://localhost/video.bin", "GET", chunk);
    EXPECT_EQ(answer.status, 200);
    ASSERT_TRUE(answer.body);
    EXPECT_EQ(answer.body->size(), bytes.size()) << "chunk " << chunk;
    EXPECT_TRUE(*answer.body == bytes) << "chunk " << chunk;
  }

  auto response = handle_game_protocol(app, {"game://localhost/video.bin", "GET"});
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->body);
  EXPECT_EQ(response->body->length(), bytes.size());

  // An update that rewrites a file between two requests is seen by the next one.
  test::write_file(cache_ / "index.html", "old");
  EXPECT_EQ(ask(app, "game://localhost/index.html").body, "old");
  test::write_file(cache_ / "index.html", "new and longer");
  EXPECT_EQ(ask(app, "game://localhost/index.html").body, "new and longer");
}

TEST_F(GameProtocolTest, AFolderSwappedForALinkOutNeverServesTheOutsideFile) {
  // "real" is a folder inside the cache; "decoy" a link to a folder outside with a file of the
  // same name. A second thread keeps exchanging the two names, so that between the containment
  // check and the open the checked path can start to lead outside.
#ifdef _WIN32
  GTEST_SKIP() << "no links from std::filesystem and no atomic exchange of two names on Windows";
#else
  test::write_file(cache_ / "real" / "secret.txt", "inside");
  test::write_file(root_ / "outside" / "secret.txt", "outside");
  fs::create_symlink(root_ / "outside", cache_ / "decoy");

  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    const std::string real = (cache_ / "real").string(), decoy = (cache_ / "decoy").string();
    while (!stop) {
      if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });

  shell::FakeApp app(data_);
  int served = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    auto response = handle_game_protocol(app, {"game://localhost/real/secret.txt", "GET"});
    if (!response) continue;  // the name vanished half-way: a failure, not a leak
    if (response->status == 403) {
      ++refused;
      continue;
    }
    ++served;
    ASSERT_EQ(drain(*response->body, 64), "inside") << "after " << swaps << " swaps";
  }
  stop = true;
  swapper.join();
  // Both outcomes must have occurred, or the swapping never got in the way and proved nothing.
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);
  EXPECT_GT(swaps, 0);
#endif
}

}  // namespace
}  // namespace ortavine::launcher
