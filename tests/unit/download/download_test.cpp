#include "launcher/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "digest.hpp"
#include "launcher/update_check.hpp"
#include "scratch_files.hpp"
#include "shell/fake/fake_shell.hpp"
#include "test_server.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256_hex;

TEST(ProgressJson, CompactOrderedShortestFloat) {
  struct Case {
    std::uint64_t current, total;
    std::string file;
    std::string json;
  };
  const Case cases[] = {
      {1, 3, "a.js", R"({"current":1,"total":3,"file":"a.js","percent":33.333336})"},
      {2, 3, "b", R"({"current":2,"total":3,"file":"b","percent":66.66667})"},
      {3, 3, "c", R"({"current":3,"total":3,"file":"c","percent":100.0})"},
      {1, 8, "d", R"({"current":1,"total":8,"file":"d","percent":12.5})"},
      {1, 7, "e", R"({"current":1,"total":7,"file":"e","percent":14.285715})"},
      {50, 100, "f", R"({"current":50,"total":100,"file":"f","percent":50.0})"},
      {1, 2000, "g", R"({"current":1,"total":2000,"file":"g","percent":0.05})"},
      {1, 1, "my \"quoted\" file\\x\n\xc3\xbc",
       R"({"current":1,"total":1,"file":"my \"quoted\" file\\x\n)"
       "\xc3\xbc"
       R"(","percent":100.0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_json(make_progress(c.current, c.total, c.file)), c.json);
  }
}

class DownloadTest : public ::testing::Test {
 public:  // the case tables below prepare the fixture through these
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(files_);
    options_.extra_ca_file = test::ca_file();
    options_.connect_timeout = 15s;  // generous: handshakes are slow in sanitizer builds on a busy machine
    options_.stall_timeout = 3s;
    server_->serve_folder("/files/", files_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Puts a file on the server and returns its manifest entry.
  nlohmann::json offer(const std::string& path, std::string_view bytes) {
    test::write_file(files_ / path, bytes);
    return {{"path", path}, {"hash", sha256_hex(bytes)}, {"size", bytes.size()}};
  }

  void publish(nlohmann::json files) {
    server_->serve("/manifest.json", nlohmann::json{{"version", "1.0"}, {"files", std::move(files)}}.dump());
  }

  Result<void> download() { return download_updates(app_, server_->origin(), options_); }

  std::vector<std::string> event_files() const {
    std::vector<std::string> files;
    for (const auto& event : app_.events()) {
      EXPECT_EQ(event.event, "update-progress");
      files.push_back(nlohmann::json::parse(event.payload_json).at("file"));
    }
    return files;
  }

  std::vector<std::string> file_requests() const {
    std::vector<std::string> targets;
    for (const auto& request : server_->requests()) {
      if (request.target != "/manifest.json") targets.push_back(request.target);
    }
    return targets;
  }

  // Anything in the cache that is not a finished file: a temporary file left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& item : fs::recursive_directory_iterator(cache_)) {
      if (item.path().extension() == ".part") names.push_back(item.path().filename().string());
    }
    return names;
  }

  fs::path root_ =
      fs::path(::testing::TempDir()) /
      ("download_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  fs::path files_ = root_ / "server";
  fs::path cache_ = root_ / "data" / "game_cache";
  net::ClientOptions options_;
  std::unique_ptr<test::TestServer> server_ = std::make_unique<test::TestServer>();
  shell::FakeApp app_{root_ / "data"};
};

TEST_F(DownloadTest, FetchesOnlyWhatDiffersAndReportsEveryEntry) {
  test::write_file(cache_ / "a.txt", "alpha");
  test::write_file(cache_ / "c.txt", "gamma");
  test::write_file(cache_ / "b.txt", "stale");
  publish({offer("a.txt", "alpha"), offer("b.txt", "beta"), offer("c.txt", "gamma")});

  ASSERT_TRUE(download()) << download().error();
  EXPECT_EQ(file_requests(), std::vector<std::string>{"/files/b.txt"});
  EXPECT_EQ(test::read_file(cache_ / "b.txt"), "beta");
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload_json, R"({"current":1,"total":3,"file":"a.txt","percent":33.333336})");
  EXPECT_EQ(events[1].payload_json, R"({"current":2,"total":3,"file":"b.txt","percent":66.66667})");
  EXPECT_EQ(events[2].payload_json, R"({"current":3,"total":3,"file":"c.txt","percent":100.0})");
  EXPECT_TRUE(leftovers().empty());

  // Everything is current now: the check agrees, and a second download requests nothing.
  EXPECT_EQ(check_for_updates(app_, server_->origin(), options_), "Game is up to date (v1.0)");
  server_->clear_requests();
  ASSERT_TRUE(download());
  EXPECT_TRUE(file_requests().empty());
}

TEST_F(DownloadTest, EmptyListSucceedsAtOnce) {
  publish(nlohmann::json::array());
  ASSERT_TRUE(download());
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_TRUE(app_.events().empty());
  EXPECT_TRUE(fs::is_directory(cache_));
}

TEST_F(DownloadTest, PathsBecomeAddressesAndNestedFiles) {
  // Large enough to pass through the digest's hand-over buffers many times over.
  std::string script;
  for (int i = 0; script.size() < (5 << 20); ++i) script += "console.log(" + std::to_string(i) + ");\n";
  publish({offer("assets/deep/er/app.js", script), offer("my file.txt", "spaced"), offer("100%.txt", "pc")});
  ASSERT_TRUE(download()) << download().error();
  EXPECT_TRUE(test::read_file(cache_ / "assets/deep/er/app.js") == script);
  EXPECT_EQ(test::read_file(cache_ / "my file.txt"), "spaced");
  EXPECT_EQ(test::read_file(cache_ / "100%.txt"), "pc");
  EXPECT_EQ(file_requests(), (std::vector<std::string>{"/files/assets/deep/er/app.js", "/files/my%20file.txt",
                                                       "/files/100%.txt"}));
  EXPECT_EQ(event_files(), (std::vector<std::string>{"assets/deep/er/app.js", "my file.txt", "100%.txt"}));
}

TEST_F(DownloadTest, FailureAtTheFifthOfTenKeepsTheFirstFour) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 1; i <= 10; ++i)
    files.push_back(offer("f" + std::to_string(i), "content " + std::to_string(i)));
  fs::remove(files_ / "f5");
  publish(files);

  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to download f5: HTTP status client error (404 Not Found) for url (" +
                                server_->origin() + "/files/f5)");
  EXPECT_EQ(event_files(), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(test::read_file(cache_ / ("f" + std::to_string(i))), "content " + std::to_string(i));
  for (int i = 5; i <= 10; ++i) EXPECT_FALSE(fs::exists(cache_ / ("f" + std::to_string(i)))) << i;
  EXPECT_EQ(file_requests().size(), 5u);
  EXPECT_TRUE(leftovers().empty());
}

// Each case leaves the old cache file ("old") exactly as it was and no temporary file behind.
TEST_F(DownloadTest, AFailedEntryLeavesTheCacheFileAlone) {
  struct Case {
    const char* name;
    std::function<void(DownloadTest&)> prepare;  // serves x.bin one way or another
    std::string error_prefix;                    // ORIGIN stands for the server's origin
  };
  const std::string body(200000, 'n');
  const Case cases[] = {
      {"an error page with a status outside 2xx",
       [&](DownloadTest& t) {
         t.publish({t.offer("x.bin", body)});
         t.server_->serve("/files/x.bin", "<html>Server Error</html>", 500, "text/html");
       },
       "Failed to download x.bin: HTTP status server error (500 Internal Server Error) for url "
       "(ORIGIN/files/x.bin)"},
      {"bytes that don't match the digest",
       [&](DownloadTest& t) {
         t.publish({t.offer("x.bin", body)});
         t.server_->serve("/files/x.bin", "tampered");
       },
       "Failed to verify x.bin: the manifest gives the digest " + sha256_hex(body) +
           " but the downloaded file has " + sha256_hex("tampered")},
      {"a body cut off part-way",
       [&](DownloadTest& t) {
         t.publish({t.offer("x.bin", body)});
         t.server_->cut_off("/files/x.bin", body, 70000);
       },
       "Failed to read bytes: request or response body error for url (ORIGIN/files/x.bin): "},
      {"a server that accepts the request and never answers",
       [&](DownloadTest& t) {
         t.publish({t.offer("x.bin", body)});
         t.server_->never_answer("/files/x.bin");
       },
       "Failed to download x.bin: error sending request for url (ORIGIN/files/x.bin): "},
      {"a server gone after the manifest",
       [&](DownloadTest& t) {
         const std::string manifest =
             nlohmann::json{{"version", "1"}, {"files", {t.offer("x.bin", body)}}}.dump();
         t.server_->on_get("/manifest.json",
                           [&t, manifest](const httplib::Request&, httplib::Response& response) {
                             t.server_->stop_listening();
                             response.set_content(manifest, "application/json");
                           });
       },
       "Failed to download x.bin: error sending request for url (ORIGIN/files/x.bin): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<test::TestServer>();  // a fresh server per case: one of them stops listening
    server_->serve_folder("/files/", files_);
    test::write_file(cache_ / "x.bin", "old");
    const auto events_before = app_.events().size();
    c.prepare(*this);

    const auto start = std::chrono::steady_clock::now();
    auto result = download();
    ASSERT_FALSE(result);
    std::string expected = c.error_prefix;
    if (auto at = expected.find("ORIGIN"); at != std::string::npos)
      expected.replace(at, 6, server_->origin());
    EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(test::read_file(cache_ / "x.bin"), "old");
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(app_.events().size(), events_before);
  }
}

TEST_F(DownloadTest, LocalFailures) {
  struct Case {
    const char* name;
    std::function<void(DownloadTest&)> prepare;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [](DownloadTest& t) {
         test::write_file(t.cache_ / "blocker", "a file");
         t.publish({t.offer("blocker/x.bin", "x")});
       },
       "Failed to create directory: "},
      {"a folder with contents where the file should be",
       [](DownloadTest& t) {
         test::write_file(t.cache_ / "taken" / "inner", "i");
         t.publish({t.offer("taken", "x")});
       },
       "Failed to write file: Is a directory (os error 21)"},
      {"a path outside the cache, after a good entry",
       [](DownloadTest& t) {
         t.publish({t.offer("good", "g"), t.offer("sub/../../evil", "e")});
       },
       "Failed to resolve file path: \"sub/../../evil\" leads outside the game cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    server_->clear_requests();
    const auto events_before = app_.events().size();
    c.prepare(*this);
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_EQ(app_.events().size(), events_before);
    EXPECT_TRUE(leftovers().empty());
  }
  // A refused path stops the command before any file is looked at or fetched.
  EXPECT_TRUE(file_requests().empty());
  EXPECT_FALSE(fs::exists(cache_ / "good"));
}

TEST_F(DownloadTest, AFifoInTheCacheIsReplacedByTheVerifiedFile) {
  fs::create_directories(cache_ / "assets");
  ASSERT_EQ(::mkfifo((cache_ / "assets" / "app.js").c_str(), 0644), 0);
  publish({offer("assets/app.js", "let game;")});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(download()) << download().error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(file_requests(), std::vector<std::string>{"/files/assets/app.js"});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_ / "assets" / "app.js")));
  EXPECT_EQ(test::read_file(cache_ / "assets" / "app.js"), "let game;");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, AGameFileRedirectedToPlainHttpIsNotFetched) {
  test::PlainServer plain("replaced on the way");
  publish({offer("index.html", "<p>game</p>")});
  server_->on_get("/files/index.html", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.origin() + "/files/index.html", 302);
  });
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to download index.html: error following redirect for url ("))
      << result.error();
  EXPECT_EQ(plain.requests(), 0u);
  EXPECT_FALSE(fs::exists(cache_ / "index.html"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, DigestLetterCaseDoesNotFailTheDownload) {
  auto entry = offer("x.bin", "bytes");
  std::string upper = entry["hash"];
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  entry["hash"] = upper;
  publish({entry});
  ASSERT_TRUE(download()) << download().error();
  EXPECT_EQ(test::read_file(cache_ / "x.bin"), "bytes");
  // The check still compares byte for byte, so it keeps asking for this file.
  EXPECT_EQ(check_for_updates(app_, server_->origin(), options_), "1 files need updating to v1.0");
}

}  // namespace
}  // namespace ortavine::launcher
