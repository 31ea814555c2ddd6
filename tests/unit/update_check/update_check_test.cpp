/*
 * Runs check_for_updates against a local test server and a scratch cache folder, and compares the
 * text it returns. The fixture ties the two together: the fake app is given root_/data, cache_ is
 * the game_cache folder beneath it, and server_ serves the manifest. A test writes cache files and
 * publishes a manifest first, then calls check(), which answers with the number of entries whose
 * cache file doesn't match its digest, or with an error. Other tests call the hashing functions
 * directly with a cancel signal, or look at failure texts, time limits and redirects.
 */
#include "launcher/update_check.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "digest.hpp"
#include "launcher/cache.hpp"
#include "scratch_files.hpp"
#include "shell/fake/fake_shell.hpp"
#include "test_server.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256_hex;

class UpdateCheckTest : public ::testing::Test {
 public:  // the case tables below prepare the fixture through these
  void SetUp() override {
    // Clears what an interrupted run may have left. The cache folder isn't created here, which
    // lets a test see check() make it.
    fs::remove_all(root_);
    cache_ = root_ / "data" / "game_cache";
    // Lets the client accept the certificate of the test server, which is reached over https.
    options_.extra_ca_file = test::ca_file();
    options_.connect_timeout = 15s;  // generous: handshakes are slow in sanitizer builds on a busy machine
    // Short enough for the server that never answers to be given up well within the ten seconds
    // FailureTexts allows.
    options_.stall_timeout = 3s;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates missing parent folders, so "a/b.js" works as it is. The temporary stream closes at the
  // end of the statement, which puts the bytes on disk before check() reads them; binary mode
  // keeps them exact.
  void cache_file(const std::string& path, std::string_view bytes) {
    fs::create_directories((cache_ / path).parent_path());
    std::ofstream(cache_ / path, std::ios::binary) << bytes;
  }

  // The size can default to 1 because it has no part in the comparison, as the case with wrong
  // sizes below shows.
  static nlohmann::json entry(const std::string& path, const std::string& hash, std::uint64_t size = 1) {
    return {{"path", path}, {"hash", hash}, {"size", size}};
  }

  // A braced list of entries becomes a JSON array, since its items are objects and not name and
  // value pairs.
  void publish(const std::string& version, nlohmann::json files) {
    server_.serve("/manifest.json", nlohmann::json{{"version", version}, {"files", std::move(files)}}.dump(),
                  200, "application/json");
  }

  Result<std::string> check() { return check_for_updates(app_, server_.origin(), options_); }

  // Must stay declared before app_, whose initialiser reads it; members are initialised in the
  // order of declaration.
  fs::path root_ = test::scratch_dir("check");
  fs::path cache_;
  net::ClientOptions options_;
  test::TestServer server_;
  shell::FakeApp app_{root_ / "data"};
};

TEST_F(UpdateCheckTest, EmptyListIsUpToDateAndMakesTheCache) {
  publish("1.0.0", nlohmann::json::array());
  EXPECT_EQ(check(), "Game is up to date (v1.0.0)");
  EXPECT_TRUE(fs::is_directory(cache_));
  // One request in all: with an empty list nothing is fetched beyond the manifest.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/manifest.json");
}

TEST_F(UpdateCheckTest, CountsEntriesWhoseCacheFileDiffers) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckTest&)> prepare;  // cache files and manifest
    std::string answer;
  };
  const std::string a = "alpha", b = "beta";
  const Case cases[] = {
      {"empty cache, three files",
       [&](UpdateCheckTest& t) {
         // The third digest is that of empty content, so a missing file must not be taken for an
         // empty one.
         t.publish("1.4.0", {entry("index.html", sha256_hex(a)), entry("a/b.js", sha256_hex(b)),
                             entry("c.png", sha256_hex(""))});
       },
       "3 files need updating to v1.4.0"},
      {"one of three missing",
       [&](UpdateCheckTest& t) {
         t.cache_file("index.html", a);
         t.cache_file("a/b.js", b);
         t.publish("1.4.0", {entry("index.html", sha256_hex(a)), entry("a/b.js", sha256_hex(b)),
                             entry("c.png", sha256_hex(""))});
       },
       "1 files need updating to v1.4.0"},
      {"all current, whatever the sizes say",
       [&](UpdateCheckTest& t) {
         t.cache_file("index.html", a);
         t.cache_file("empty", "");
         // Both sizes are wrong and both files still count as current. The version "v2" also gets
         // the usual "v" in front, hence "vv2" in the answer.
         t.publish("v2", {entry("index.html", sha256_hex(a), 999999), entry("empty", sha256_hex(""), 5)});
       },
       "Game is up to date (vv2)"},
      {"upper-case digest never matches",
       [&](UpdateCheckTest& t) {
         t.cache_file("index.html", a);
         std::string upper = sha256_hex(a);
         // The same digest with its letters a to f in capitals counts as different, so the
         // comparison is case-sensitive.
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         t.publish("1", {entry("index.html", upper)});
       },
       "1 files need updating to v1"},
      {"changed content, a directory in the way, a digest of the wrong length",
       [&](UpdateCheckTest& t) {
         t.cache_file("index.html", "old");
         // Makes "assets" a folder, and the manifest then lists that very name as a file. It has
         // to count as one stale entry and not fail the check.
         t.cache_file("assets/x", "x");
         t.cache_file("short", a);
         // A SHA-256 digest has 64 hex digits; with the last one cut off it can't match, although
         // the file's content is right.
         t.publish("1", {entry("index.html", sha256_hex(a)), entry("assets", sha256_hex("x")),
                         entry("short", sha256_hex(a).substr(0, 63))});
       },
       "3 files need updating to v1"},
      {"the same path twice counts twice",
       [&](UpdateCheckTest& t) {
         // Neither entry has a file, and the answer is 2 because entries are counted, not distinct
         // paths.
         t.publish("1", {entry("a", sha256_hex(a)), entry("a", sha256_hex(a))});
       },
       "2 files need updating to v1"},
  };
  for (const auto& c : cases) {
    // Each case starts without a cache folder, so files from the case before can't make an entry
    // look current.
    fs::remove_all(cache_);
    c.prepare(*this);
    EXPECT_EQ(check(), c.answer) << c.name;
  }
}

TEST_F(UpdateCheckTest, ParallelDigestsGiveTheSameCount) {
  // Many files of mixed sizes, every third one stale: the count must not depend on which thread
  // took which file.
  nlohmann::json files = nlohmann::json::array();
  std::size_t stale = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Sizes run from 0 for f0 to 298103 bytes for f299, so the work per file is very uneven and
    // the threads finish in changing order.
    const std::string bytes(static_cast<std::size_t>(i) * 997, static_cast<char>('a' + i % 26));
    cache_file(name, bytes);
    const bool current = i % 3 != 0;
    // Adds 1 when i is a multiple of 3, which comes to 100 of the 300 files.
    stale += !current;
    // The stale entries carry the digest of the content plus "!". The file is present and
    // readable, so reading and hashing it is what tells it from a current one.
    files.push_back(entry(name, current ? sha256_hex(bytes) : sha256_hex(bytes + "!")));
  }
  publish("9", files);
  // Repeats the check on unchanged files, as a race between threads may not show in a single run.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(check(), std::to_string(stale) + " files need updating to v9");
  }
}

TEST_F(UpdateCheckTest, DigestsStopOnceTheLauncherCloses) {
  // Current files that would each be hashed; once the signal is set none is read any more, and what
  // was not decided counts as needing an update (the caller looks at the signal before it answers).
  const std::string bytes(3 << 20, 'x');  // more than one chunk
  // Built by hand so that the hashing functions can be called without a server.
  Manifest manifest{"1", {}};
  std::vector<fs::path> paths;
  for (const char* name : {"a.bin", "b.bin"}) {
    cache_file(name, bytes);
    manifest.files.push_back({name, sha256_hex(bytes), bytes.size()});
    // Keeps paths in step with manifest.files: the path at an index belongs to the entry at the
    // same index.
    paths.push_back(cache_ / name);
  }
  CancelSignal live;
  CancelSignal closing;
  // Set before any hashing starts, so the outcome doesn't depend on how fast the files are read.
  closing.cancel();
  EXPECT_EQ(compute_file_hash(paths[0], live), sha256_hex(bytes));
  EXPECT_EQ(compute_file_hash(paths[0], closing),
            Result<std::string>(Error("Failed to read file: " + std::string(hashing_cancelled))));
  // One value per entry, in manifest order: 0 for current, 1 for needing an update. The same two
  // files give 0 with the live signal and 1 with the cancelled one.
  EXPECT_EQ(entries_needing_update(manifest, paths, live), (std::vector<char>{0, 0}));
  EXPECT_EQ(entries_needing_update(manifest, paths, closing), (std::vector<char>{1, 1}));
}

TEST_F(UpdateCheckTest, ManifestStatusIsNotExamined) {
  const std::string valid = R"({"version":"3","files":[]})";
  // A manifest that parses is accepted even with status 404.
  server_.serve("/manifest.json", valid, 404, "application/json");
  EXPECT_EQ(check(), "Game is up to date (v3)");

  // With the same status but an HTML body, the failure is reported as a parse error that names the
  // address, not as a bad status.
  server_.serve("/manifest.json", "<!DOCTYPE html><html><body>Not Found</body></html>", 404, "text/html");
  auto html = check();
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("Failed to parse manifest: error decoding response body for url (" +
                                       server_.origin() + "/manifest.json): "))
      << html.error();
}

TEST_F(UpdateCheckTest, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void(UpdateCheckTest&)> prepare;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"a member missing",
       [](UpdateCheckTest& t) {
         // Column 47 is the brace that closes the entry, the point where the parser knows that
         // size is missing.
         t.server_.serve("/manifest.json", R"({"version":"1","files":[{"path":"a","hash":"h"}]})");
       },
       "Failed to parse manifest: error decoding response body for url (ORIGIN/manifest.json): missing field "
       "`size` at "
       "line 1 column 47"},
      {"body cut off",
       [](UpdateCheckTest& t) {
         // The JSON ends after 26 characters and the rest is blank padding. The expected text
         // blames the transfer, not the JSON.
         t.server_.cut_off("/manifest.json", R"({"version":"1","files":[]})" + std::string(100000, ' '), 30);
       },
       "Failed to parse manifest: request or response body error for url (ORIGIN/manifest.json): "},
      {"no answer in time", [](UpdateCheckTest& t) { t.server_.never_answer("/manifest.json"); },
       "Failed to fetch manifest: error sending request for url (ORIGIN/manifest.json): "},
      {"a path outside the cache",
       [](UpdateCheckTest& t) {
         // The path enters assets, steps back into the cache and then out of it. This one entry
         // fails the whole check, although the entry before it is fine.
         t.publish("1", {entry("index.html", "h"), entry("assets/../../x", "h")});
       },
       "Failed to resolve file path: \"assets/../../x\" leads outside the game cache"},
  };
  for (const auto& c : cases) {
    // Drops the answer of the case before, so each case meets just what its own prepare sets up.
    server_.remove("/manifest.json");
    c.prepare(*this);
    const auto start = std::chrono::steady_clock::now();
    auto answer = check();
    ASSERT_FALSE(answer) << c.name;
    std::string expected = c.error_prefix;
    // The server's address is known only at run time, so the table holds a placeholder of six
    // letters. The path case has none and is compared as it stands.
    if (auto at = expected.find("ORIGIN"); at != std::string::npos) expected.replace(at, 6, server_.origin());
    EXPECT_TRUE(answer.error().starts_with(expected)) << c.name << ": " << answer.error();
    // Bounds the case where no answer comes: the stall limit of 3 seconds has to end it, and the
    // rest is slack for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

// Windows has no FIFOs among files: its named pipes live outside the file system.
#ifndef _WIN32
TEST_F(UpdateCheckTest, AFifoInTheCacheNeedsUpdatingAndBlocksNothing) {
  // Opening a FIFO for reading would wait for a writer that never comes.
  fs::create_directories(cache_);
  ASSERT_EQ(::mkfifo((cache_ / "index.html").c_str(), 0644), 0);
  // This file is current, so the count of 1 can come from the FIFO alone.
  cache_file("a.js", "alpha");
  publish("1", {entry("index.html", sha256_hex("page")), entry("a.js", sha256_hex("alpha"))});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), "1 files need updating to v1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}
#endif

TEST_F(UpdateCheckTest, ARedirectFromHttpsGoesOnlyToHttps) {
  // Serves a valid manifest, so following the redirect would make the check succeed with this
  // version instead of failing unnoticed.
  test::PlainServer plain(R"({"version":"from plain http","files":[]})");
  server_.on_get("/manifest.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.origin() + "/manifest.json", 302);
  });
  const auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to fetch manifest: error following redirect for url ("))
      << answer.error();
  // No request at all: the redirect is refused before the plain server is contacted.
  EXPECT_EQ(plain.requests(), 0u);

  // A redirect that stays on https is followed as before.
  server_.on_get("/manifest.json", [](const httplib::Request&, httplib::Response& response) {
    // A target without scheme or host is resolved against the address that was asked, so it stays
    // on https.
    response.set_redirect("/moved/manifest.json", 301);
  });
  server_.serve("/moved/manifest.json", R"({"version":"2","files":[]})");
  EXPECT_EQ(check(), "Game is up to date (v2)");
}

TEST(UpdateCheck, UnreachableServerAndMissingDataDir) {
  net::ClientOptions options;
  options.extra_ca_file = test::ca_file();
  const std::string origin = test::unreachable_origin();
  shell::FakeApp app(test::scratch_dir("check_unreachable"));
  auto answer = check_for_updates(app, origin, options);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to fetch manifest: error sending request for url (" +
                                         origin + "/manifest.json): "))
      << answer.error();

  test::TestServer server;
  // The manifest is reachable and valid here, so the data folder the app can't name is the one
  // thing left to fail.
  server.serve("/manifest.json", R"({"version":"1","files":[]})");
  shell::FakeApp no_data_dir(Error("unknown path"));
  EXPECT_EQ(check_for_updates(no_data_dir, server.origin(), options).error(),
            "Failed to get app data dir: unknown path");
}

}  // namespace
}  // namespace ortavine::launcher
