#include "launcher/download.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "launcher/cache.hpp"
#include "launcher/chunk_index.hpp"
#include "launcher/old_file_delta.hpp"
#include "launcher/update_check.hpp"
#include "os_error_check.hpp"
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

  // For ASSERT_TRUE: the failure shows the error text of the same call.
  static ::testing::AssertionResult succeeds(const Result<void>& result) {
    if (result) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << result.error();
  }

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

  // Anything in the cache that is not a finished file, and any part kept for a later call.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (fs::exists(cache_)) {
      for (const auto& item : fs::recursive_directory_iterator(cache_)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".part")) names.push_back(name);
      }
    }
    for (const auto& item : kept_parts()) names.push_back(item.first);
    return names;
  }

  // The parts kept in the launcher's own folder for a later call to go on from: name and size.
  std::map<std::string, std::uintmax_t> kept_parts() const {
    std::map<std::string, std::uintmax_t> parts;
    if (!fs::exists(parts_)) return parts;
    for (const auto& item : fs::directory_iterator(parts_)) {
      if (item.path().extension() == ".part")
        parts[item.path().filename().string()] = fs::file_size(item.path());
    }
    return parts;
  }

  // A random part: other checkouts on the same machine run these tests at the same time.
  fs::path root_ =
      fs::path(::testing::TempDir()) /
      ("download_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
       std::to_string(std::random_device{}()));
  fs::path files_ = root_ / "server";
  fs::path cache_ = root_ / "data" / "game_cache";
  fs::path parts_ = cache_ / launcher_folder_name / "partial";
  net::ClientOptions options_;
  std::unique_ptr<test::TestServer> server_ = std::make_unique<test::TestServer>();
  shell::FakeApp app_{root_ / "data"};
};

TEST_F(DownloadTest, FetchesOnlyWhatDiffersAndReportsEveryEntry) {
  test::write_file(cache_ / "a.txt", "alpha");
  test::write_file(cache_ / "c.txt", "gamma");
  test::write_file(cache_ / "b.txt", "stale");
  publish({offer("a.txt", "alpha"), offer("b.txt", "beta"), offer("c.txt", "gamma")});

  ASSERT_TRUE(succeeds(download()));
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
  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(cache_ / "assets/deep/er/app.js") == script);
  EXPECT_EQ(test::read_file(cache_ / "my file.txt"), "spaced");
  EXPECT_EQ(test::read_file(cache_ / "100%.txt"), "pc");
  // Fetched side by side, so they may reach the server in any order.
  auto requested = file_requests();
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"/files/100%.txt", "/files/assets/deep/er/app.js",
                                                 "/files/my%20file.txt"}));
  EXPECT_EQ(event_files(), (std::vector<std::string>{"assets/deep/er/app.js", "my file.txt", "100%.txt"}));
}

// Files fetched at the same time still come out in manifest order: the server answers the early
// entries last, and the events (and files) follow the manifest anyway.
TEST_F(DownloadTest, EntriesThatFinishOutOfOrderAreHandledInOrder) {
  options_.stall_timeout = 30s;  // answers are held on purpose here
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::string> names;
  std::mutex mutex;
  std::condition_variable turn;
  std::vector<std::string> answered;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "f" + std::to_string(i);
    names.push_back(name);
    const std::string body = "content " + std::to_string(i);
    files.push_back(offer(name, body));
    // Each answer waits for the one after it: only requests in flight together get through.
    server_->on_get("/files/" + name, [&, i, body](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      const std::string next = "f" + std::to_string(i + 1);
      turn.wait_for(lock, 20s, [&] {
        return i == 8 || std::find(answered.begin(), answered.end(), next) != answered.end();
      });
      answered.push_back("f" + std::to_string(i));
      turn.notify_all();
      response.set_content(body, "application/octet-stream");
    });
  }
  publish(files);
  ASSERT_TRUE(succeeds(download()));
  EXPECT_EQ(event_files(), names);
  const auto events = app_.events();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(events[i].payload_json).at("current"), i + 1);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"f8", "f7", "f6", "f5", "f4", "f3", "f2", "f1"}))
      << "the entries were not fetched at the same time";
  for (int i = 1; i <= 8; ++i)
    EXPECT_EQ(test::read_file(cache_ / ("f" + std::to_string(i))), "content " + std::to_string(i));
  EXPECT_TRUE(leftovers().empty());
}

// The fifth entry fails only after the sixth to eighth have arrived: they wait, verified, for the
// entries before them and never reach the cache.
TEST_F(DownloadTest, FailureAtTheFifthOfTenKeepsTheFirstFour) {
  options_.stall_timeout = 30s;  // the answer to f5 is held on purpose
  nlohmann::json files = nlohmann::json::array();
  for (int i = 1; i <= 10; ++i)
    files.push_back(offer("f" + std::to_string(i), "content " + std::to_string(i)));
  fs::remove(files_ / "f5");
  std::atomic<bool> later_ones_sent = false;
  server_->on_get("/files/f5", [&](const httplib::Request&, httplib::Response& response) {
    for (int i = 0; i < 500 && server_->requests_for("/files/f8").empty(); ++i)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // for f6 to f8 to reach the client
    later_ones_sent = true;
    response.status = 404;
    response.set_content("<html>gone</html>", "text/html");
  });
  publish(files);

  auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to download f5: HTTP status client error (404 Not Found) for url (" +
                                server_->origin() + "/files/f5)");
  EXPECT_TRUE(later_ones_sent);
  for (const char* later : {"/files/f6", "/files/f7", "/files/f8"}) {
    EXPECT_EQ(server_->requests_for(later).size(), 1u) << later << " was not fetched beside f5";
  }
  EXPECT_EQ(event_files(), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(test::read_file(cache_ / ("f" + std::to_string(i))), "content " + std::to_string(i));
  for (int i = 5; i <= 10; ++i) EXPECT_FALSE(fs::exists(cache_ / ("f" + std::to_string(i)))) << i;
  EXPECT_EQ(server_->requests_for("/files/f5").size(), 1u) << "a 404 was retried";
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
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
    // Only a transfer that broke off keeps what arrived, outside the cache, for the next call.
    const bool broken_off = std::string_view(c.name) == "a body cut off part-way";
    EXPECT_EQ(kept_parts().size(), broken_off ? 1u : 0u);
    fs::remove_all(parts_);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    EXPECT_EQ(app_.events().size(), events_before);
  }
}

TEST_F(DownloadTest, LocalFailures) {
  using Check = std::function<::testing::AssertionResult(const std::string&)>;
  const auto starts_with = [](std::string prefix) -> Check {
    return [prefix](const std::string& text) {
      if (text.starts_with(prefix)) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "\"" << text << "\" does not start with \"" << prefix << "\"";
    };
  };
  struct Case {
    const char* name;
    std::function<void(DownloadTest&)> prepare;
    Check error;
  };
  const Case cases[] = {
      {"a file where the folder should be",
       [](DownloadTest& t) {
         test::write_file(t.cache_ / "blocker", "a file");
         t.publish({t.offer("blocker/x.bin", "x")});
       },
       starts_with("Failed to create directory: ")},
      // Windows refuses the move onto a folder as access denied (5).
      {"a folder with contents where the file should be",
       [](DownloadTest& t) {
         test::write_file(t.cache_ / "taken" / "inner", "i");
         t.publish({t.offer("taken", "x")});
       },
       [](const std::string& text) {
         return test::is_os_error(text, "Failed to write file: ", "Is a directory", 21, 5);
       }},
      {"a path outside the cache, after a good entry",
       [](DownloadTest& t) {
         t.publish({t.offer("good", "g"), t.offer("sub/../../evil", "e")});
       },
       starts_with("Failed to resolve file path: \"sub/../../evil\" leads outside the game cache")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_);
    server_->clear_requests();
    const auto events_before = app_.events().size();
    c.prepare(*this);
    auto result = download();
    ASSERT_FALSE(result);
    EXPECT_TRUE(c.error(result.error()));
    EXPECT_EQ(app_.events().size(), events_before);
    EXPECT_TRUE(leftovers().empty());
  }
  // A refused path stops the command before any file is looked at or fetched.
  EXPECT_TRUE(file_requests().empty());
  EXPECT_FALSE(fs::exists(cache_ / "good"));
}

// Windows has no FIFOs among files: its named pipes live outside the file system.
#ifndef _WIN32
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
#endif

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
  ASSERT_TRUE(succeeds(download()));
  EXPECT_EQ(test::read_file(cache_ / "x.bin"), "bytes");
  // The check still compares byte for byte, so it keeps asking for this file.
  EXPECT_EQ(check_for_updates(app_, server_->origin(), options_), "1 files need updating to v1.0");
}

// A game file served as a content server serves it: with an ETag, answering a Range request whose
// If-Range matches with the rest of the file (206), unless told to ignore ranges; the first `cuts`
// answers break the connection off after `cut_after` bytes, and `hold_at` makes an answer stop
// sending at that byte of the file until released.
struct RangedFile {
  std::string body;
  std::string etag = "\"v1\"";
  bool honour_ranges = true;
  int cuts = 0;
  std::size_t cut_after = 0;
  std::atomic<std::size_t> hold_at = std::string::npos;
  std::atomic<bool> released = false;
  std::atomic<bool> holding = false;  // an answer has reached hold_at
  std::atomic<std::size_t> bytes_sent = 0;
  std::mutex mutex;
};

void serve_ranged(test::TestServer& server, const std::string& path, std::shared_ptr<RangedFile> file) {
  server.on_get(path, [file](const httplib::Request& request, httplib::Response& response) {
    std::size_t stop = std::string::npos;
    std::string etag;
    bool ranged = false;
    {
      std::lock_guard lock(file->mutex);
      etag = file->etag;
      ranged = file->honour_ranges && request.has_header("Range") &&
               (!request.has_header("If-Range") || request.get_header_value("If-Range") == etag);
      const std::size_t first = ranged ? std::stoul(request.get_header_value("Range").substr(6)) : 0;
      if (file->cuts > 0) {
        --file->cuts;
        stop = first + file->cut_after;
      }
    }
    response.set_header("ETag", etag);
    // Sends from `offset` on; false drops the connection.
    auto send = [file, stop](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      if (offset >= stop) return false;
      if (offset >= file->hold_at) {
        // Held until the test lets go, then dropped: what a client got by then is all it gets.
        file->holding = true;
        for (int i = 0; i < 2000 && !file->released; ++i) std::this_thread::sleep_for(5ms);
        return false;
      }
      std::size_t n = std::min({length, stop - offset, std::size_t{32768}});
      if (file->hold_at > offset) n = std::min(n, file->hold_at - offset);
      sink.write(file->body.data() + offset, n);
      file->bytes_sent += n;
      return true;
    };
    if (ranged) {
      // httplib answers the request's range from a sized provider: 206 with Content-Range.
      response.set_content_provider(file->body.size(), "application/octet-stream", send);
    } else {
      // Without a length it can't, so this is the whole file whatever the request asked.
      response.status = 200;
      response.set_chunked_content_provider("application/octet-stream",
                                            [file, send](std::size_t offset, httplib::DataSink& sink) {
                                              if (offset >= file->body.size()) {
                                                sink.done();
                                                return true;
                                              }
                                              return send(offset, file->body.size() - offset, sink);
                                            });
    }
  });
}

std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<char>(x);
  }
  return bytes;
}

// What a transfer that breaks off mid-body gets within one call: two more attempts, each going on
// from where the last stopped. A refusal and a stall are not broken-off transfers.
TEST_F(DownloadTest, BrokenOffTransfersResumeTwiceWithinACall) {
  const std::string body = pseudo_random_bytes(600000, 1);
  struct Case {
    const char* name;
    int cuts;
    bool stalls;
    bool missing;
    std::size_t requests;
    std::string error_prefix;  // empty: the call succeeds
  };
  const Case cases[] = {
      {"one cut", 1, false, false, 2, ""},
      {"two cuts", 2, false, false, 3, ""},
      {"three cuts", 3, false, false, 3,
       "Failed to read bytes: request or response body error for url (ORIGIN/files/x.bin): "},
      {"a stall", 0, true, false, 1,
       "Failed to read bytes: request or response body error for url (ORIGIN/files/x.bin): "},
      {"not found", 0, false, true, 1, "Failed to download x.bin: HTTP status client error (404 Not Found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    server_->clear_requests();
    auto file = std::make_shared<RangedFile>();
    file->body = body;
    file->cuts = c.cuts;
    file->cut_after = 150000;
    if (c.stalls) file->hold_at = 100000;
    publish({offer("x.bin", body)});
    if (c.missing) {
      server_->remove("/files/x.bin");
      fs::remove(files_ / "x.bin");
    } else {
      serve_ranged(*server_, "/files/x.bin", file);
    }

    auto result = download();
    file->released = true;
    const auto requests = server_->requests_for("/files/x.bin");
    EXPECT_EQ(requests.size(), c.requests);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(test::read_file(cache_ / "x.bin") == body);
      for (std::size_t r = 1; r < requests.size(); ++r) {
        ASSERT_EQ(requests[r].headers.count("Range"), 1u);
        EXPECT_EQ(requests[r].headers.find("Range")->second, "bytes=" + std::to_string(150000 * r) + "-");
        EXPECT_EQ(requests[r].headers.find("If-Range")->second, "\"v1\"");
      }
      EXPECT_EQ(file->bytes_sent, body.size()) << "bytes were sent twice";
      EXPECT_TRUE(leftovers().empty());
    } else {
      ASSERT_FALSE(result);
      std::string expected = c.error_prefix;
      if (auto at = expected.find("ORIGIN"); at != std::string::npos)
        expected.replace(at, 6, server_->origin());
      EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      EXPECT_FALSE(fs::exists(cache_ / "x.bin"));
    }
  }
}

// A later call goes on from what an earlier one kept, as long as the server's answer is still the
// same file; otherwise it takes the whole file. Either way the file ends right.
TEST_F(DownloadTest, ALaterCallResumesFromTheKeptPart) {
  const std::string body = pseudo_random_bytes(500000, 2);
  const std::string name = sha256_hex(body) + ".part";
  struct Case {
    const char* name;
    std::function<void(RangedFile&)> between;  // what changes on the server between the calls
    bool resumes;
  };
  const Case cases[] = {
      {"the same file", [](RangedFile&) {}, true},
      {"a server that ignores ranges", [](RangedFile& f) { f.honour_ranges = false; }, false},
      {"a changed ETag", [](RangedFile& f) { f.etag = "\"v2\""; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    server_->clear_requests();
    auto file = std::make_shared<RangedFile>();
    file->body = body;
    file->cuts = 3;  // every attempt of the first call breaks off
    file->cut_after = 60000;
    publish({offer("x.bin", body)});
    serve_ranged(*server_, "/files/x.bin", file);

    ASSERT_FALSE(download());
    EXPECT_EQ(kept_parts(), (std::map<std::string, std::uintmax_t>{{name, 180000}}));
    EXPECT_FALSE(fs::exists(cache_ / "x.bin"));

    c.between(*file);
    file->bytes_sent = 0;
    server_->clear_requests();
    ASSERT_TRUE(succeeds(download()));
    EXPECT_TRUE(test::read_file(cache_ / "x.bin") == body);
    const auto requests = server_->requests_for("/files/x.bin");
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].headers.count("Range"), 1u);
    EXPECT_EQ(requests[0].headers.find("Range")->second, "bytes=180000-");
    EXPECT_EQ(requests[0].headers.find("If-Range")->second, "\"v1\"");
    EXPECT_EQ(file->bytes_sent, c.resumes ? body.size() - 180000 : body.size());
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}

// Parts that don't belong: of a file the manifest no longer lists, of other bytes than its name
// says, and the temporary files an earlier version left in the cache itself.
TEST_F(DownloadTest, PartsThatDoNotBelongAreDiscarded) {
  const std::string body = pseudo_random_bytes(300000, 3);
  auto file = std::make_shared<RangedFile>();
  file->body = body;
  serve_ranged(*server_, "/files/x.bin", file);
  publish({offer("x.bin", body), offer("sub/y.txt", "y")});
  // Of an older version of x.bin.
  test::write_file(parts_ / (sha256_hex("old x") + ".part"), "old x");
  test::write_file(parts_ / (sha256_hex("old x") + ".validator"), "\"v0\"");
  // Named after the right digest, holding other bytes, with the server's current validator.
  test::write_file(parts_ / (sha256_hex(body) + ".part"), pseudo_random_bytes(100000, 4));
  test::write_file(parts_ / (sha256_hex(body) + ".validator"), "\"v1\"");
  // Left in the cache by the version that wrote temporary files beside their destination.
  test::write_file(cache_ / ".x.bin.0123456789abcdef.part", "half");
  test::write_file(cache_ / "sub" / ".y.txt.fedcba9876543210.part", "half");
  test::write_file(cache_ / "keep.part", "a game file of that name is not ours to remove");

  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(cache_ / "x.bin") == body);
  // The kept part was tried, found wrong at the end, and the whole file fetched once.
  const auto requests = server_->requests_for("/files/x.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.count("Range"), 1u);
  EXPECT_EQ(requests[1].headers.count("Range"), 0u);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_TRUE(fs::is_empty(parts_));
  EXPECT_TRUE(fs::exists(cache_ / "keep.part"));
}

// Closing the launcher mid-download keeps what arrived; the next call asks only for the rest.
TEST_F(DownloadTest, ACancelledDownloadKeepsItsPartForTheNextCall) {
  const std::string body = pseudo_random_bytes(600000, 5);
  auto file = std::make_shared<RangedFile>();
  file->body = body;
  file->hold_at = 250000;
  serve_ranged(*server_, "/files/x.bin", file);
  publish({offer("a.txt", "a"), offer("x.bin", body)});
  options_.stall_timeout = 30s;

  std::jthread closer([this, file] {
    for (int i = 0; i < 1000 && file->bytes_sent < 250000; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // for the bytes to reach the file
    options_.cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = download();
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(result.error().starts_with("Failed to download x.bin: request cancelled for url ("))
      << result.error();
  EXPECT_EQ(event_files(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(kept_parts(), (std::map<std::string, std::uintmax_t>{{sha256_hex(body) + ".part", 250000}}));

  file->released = true;
  file->hold_at = std::string::npos;
  std::this_thread::sleep_for(100ms);  // for the held answer to end before counting again
  file->bytes_sent = 0;
  options_.cancel = CancelSignal();
  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(cache_ / "x.bin") == body);
  EXPECT_EQ(file->bytes_sent, body.size() - 250000);
  EXPECT_TRUE(leftovers().empty());
}

// The part's name is short whatever the file's, so the longest name a file system allows works.
TEST_F(DownloadTest, ALongestFileNameDownloads) {
  const std::string name = std::string(251, 'n') + ".bin";
  ASSERT_EQ(name.size(), 255u);
  publish({offer(name, "long")});
  ASSERT_TRUE(succeeds(download()));
  EXPECT_EQ(test::read_file(cache_ / name), "long");
  EXPECT_TRUE(leftovers().empty());
}

// Entries with the same content share a part's name; they must not share the part.
TEST_F(DownloadTest, EntriesWithTheSameContent) {
  nlohmann::json files = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) files.push_back(offer("same" + std::to_string(i), i % 3 == 0 ? "" : "twin"));
  publish(files);
  ASSERT_TRUE(succeeds(download()));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(test::read_file(cache_ / ("same" + std::to_string(i))), i % 3 == 0 ? "" : "twin");
  EXPECT_EQ(app_.events().size(), 12u);
  EXPECT_TRUE(leftovers().empty());
}

// The chunk index of `bytes`, as the publishing tool makes it.
std::string chunk_index_of(const std::string& bytes, const fs::path& scratch) {
  test::write_file(scratch, bytes);
  auto index = index_file(scratch);
  fs::remove(scratch);
  EXPECT_TRUE(index) << index.error();
  return index ? write_chunk_index(*index) : std::string();
}

// The first byte and length of "bytes=a-b".
std::pair<std::uint64_t, std::uint64_t> asked_range(const test::LoggedRequest& request) {
  const std::string range = request.headers.find("Range")->second;
  const auto dash = range.find('-');
  const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
  return {first, std::stoull(range.substr(dash + 1)) - first + 1};
}

// An update of a large file whose old version is in the cache: with a good index only ranges of
// the new file are asked for; whatever is wrong with the index or the ranges costs the whole file
// or ends in the digest failure, and never leaves a wrong file in the cache.
TEST_F(DownloadTest, AnUpdateFetchesOnlyTheChunksTheOldFileLacks) {
  const std::string old_bytes = pseudo_random_bytes(3 * 1024 * 1024, 11);
  std::string changed = old_bytes;
  for (std::size_t at : {100'000u, 1'500'000u, 2'900'000u}) changed[at] ^= 0x5a;
  const std::string inserted =
      old_bytes.substr(0, 1'000'000) + pseudo_random_bytes(50'000, 12) + old_bytes.substr(1'000'000);
  const std::string other = pseudo_random_bytes(3 * 1024 * 1024, 13);
  const fs::path scratch = root_ / "scratch";
  // The new file is the old one's first chunks, cut where the old file was cut: no range at all.
  test::write_file(scratch, old_bytes);
  ChunkIndex first;
  const auto old_index = index_file(scratch);
  ASSERT_TRUE(old_index) << old_index.error();
  for (const auto& chunk : old_index->chunks) {
    if (first.file_size >= 1024 * 1024) break;
    first.add(chunk, std::as_bytes(std::span(old_bytes.data() + chunk.offset, chunk.length)));
  }
  const std::string first_chunks = old_bytes.substr(0, first.file_size);
  auto good = [&](const std::string& bytes) { return chunk_index_of(bytes, scratch); };
  // The block changed at 1500000, given the digest of the old bytes there: copied from the old file,
  // its chunk doesn't match and comes whole.
  const std::string changed_index = good(changed);
  ChunkIndex lying = *read_chunk_index(std::as_bytes(std::span(changed_index)));
  std::size_t lied = 0;
  while (lying.chunks[lied].offset + lying.chunks[lied].length <= 1'500'000) ++lied;
  const Chunk lied_chunk = lying.chunks[lied];
  const std::uint64_t lied_block = (1'500'000 - lied_chunk.offset) / index_block_size;
  lying.blocks[lying.first_block[lied] + lied_block] = short_digest(std::as_bytes(
      std::span(old_bytes.data() + lied_chunk.offset + lied_block * index_block_size, index_block_size)));
  // The format before block digests.
  auto version_1 = [&](const std::string& bytes) {
    const std::string current = good(bytes);
    const auto index = read_chunk_index(std::as_bytes(std::span(current)));
    std::string written = current.substr(0, 20);
    written[4] = 1;
    for (const auto& chunk : index->chunks) {
      for (int i = 0; i < 4; ++i) written.push_back(static_cast<char>(chunk.length >> (8 * i)));
      written.append(reinterpret_cast<const char*>(chunk.sha256.data()), 32);
    }
    return written;
  };

  enum class Ranges { None, Only, Whole };  // what /files/ was asked for
  enum class Cut { None, Part, All };       // how much of the old file was cut
  struct Case {
    const char* name;
    std::string new_bytes;
    std::function<std::string(const std::string&)> index;  // of the new bytes; "" serves none
    bool ignores_ranges;
    const char* sent;  // the bytes /files/ sends, when not the new ones
    Ranges ranges;
    std::uint64_t most_ranged;  // Ranges::Only: the most the ranges may ask for
    Cut cut;
    const char* error;  // nullptr: succeeds with the new bytes in the cache
  };
  // A change inside a chunk costs the blocks it touches, not the chunk.
  constexpr std::uint64_t block = index_block_size;
  const Case cases[] = {
      {"three bytes changed", changed, good, false, nullptr, Ranges::Only, 3 * block, Cut::All, nullptr},
      {"bytes inserted", inserted, good, false, nullptr, Ranges::Only, 50'000 + 2 * block, Cut::All, nullptr},
      {"the old file's first chunks", first_chunks,
       [&](const std::string&) { return write_chunk_index(first); }, false, nullptr, Ranges::None, 0,
       Cut::All, nullptr},
      {"a block digest that lies", changed, [&](const std::string&) { return write_chunk_index(lying); },
       false, nullptr, Ranges::Only, 3 * block + lied_chunk.length, Cut::All, nullptr},
      {"no index on the server", changed, [](const std::string&) { return std::string(); }, false, nullptr,
       Ranges::Whole, 0, Cut::None, nullptr},
      {"an index of the format before block digests", changed, version_1, false, nullptr, Ranges::Whole, 0,
       Cut::None, nullptr},
      {"a truncated index", changed, [&](const std::string& b) { return good(b).substr(0, 100); }, false,
       nullptr, Ranges::Whole, 0, Cut::None, nullptr},
      {"an index with a byte after its end", changed, [&](const std::string& b) { return good(b) + "x"; },
       false, nullptr, Ranges::Whole, 0, Cut::None, nullptr},
      {"an index whose chunk digest lies", changed,
       [&](const std::string& b) {
         std::string index = good(b);
         index[20 + 4] ^= 1;  // the first chunk's digest, which the changed byte at 100000 makes fetched
         return index;
       },
       false, nullptr, Ranges::Whole, 0, Cut::All, nullptr},
      {"a server that ignores Range", changed, good, true, nullptr, Ranges::Whole, 0, Cut::All, nullptr},
      // The samples of the old file find none of the new file's chunks: the rest is never cut.
      {"nothing in common", other, good, false, nullptr, Ranges::Whole, 0, Cut::Part, nullptr},
      // The index and the ranges agree, but on another file than the manifest names.
      {"an index and file of another version", changed, [&](const std::string&) { return good(inserted); },
       false, "inserted", Ranges::Whole, 0, Cut::All,
       "Failed to verify big.bin: the manifest gives the digest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(cache_ / "big.bin", old_bytes);
    const std::string sent = c.sent ? inserted : c.new_bytes;
    auto entry = offer("big.bin", sent);
    entry["hash"] = sha256_hex(c.new_bytes);
    entry["size"] = c.new_bytes.size();
    publish({entry});
    if (c.ignores_ranges) {
      auto file = std::make_shared<RangedFile>();
      file->body = sent;
      file->honour_ranges = false;
      serve_ranged(*server_, "/files/big.bin", file);
    } else {
      server_->remove("/files/big.bin");
    }
    const std::string index = c.index(c.new_bytes);
    const std::string index_path = "/chunks/" + sha256_hex(c.new_bytes);
    if (index.empty()) {
      server_->remove(index_path);
    } else {
      server_->serve(index_path, index);
    }
    server_->clear_requests();

    const std::uint64_t cut_before = old_file_bytes_cut();
    auto result = download();
    const std::uint64_t cut = old_file_bytes_cut() - cut_before;
    switch (c.cut) {
      case Cut::None:
        EXPECT_EQ(cut, 0u);
        break;
      case Cut::Part:
        EXPECT_GT(cut, 0u);
        EXPECT_LE(cut, old_bytes.size() / 2);
        break;
      case Cut::All:
        EXPECT_GE(cut, old_bytes.size());
        break;
    }
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_EQ(test::read_file(cache_ / "big.bin"), old_bytes);
    } else {
      ASSERT_TRUE(succeeds(result));
      EXPECT_TRUE(test::read_file(cache_ / "big.bin") == c.new_bytes);
    }
    EXPECT_EQ(server_->requests_for(index_path).size(), 1u);
    const auto files = server_->requests_for("/files/big.bin");
    std::uint64_t ranged = 0;
    std::size_t whole = 0;
    for (const auto& request : files) {
      if (request.headers.count("Range") == 0) {
        ++whole;
        continue;
      }
      ranged += asked_range(request).second;
    }
    switch (c.ranges) {
      case Ranges::None:
        EXPECT_TRUE(files.empty());
        break;
      case Ranges::Only:
        EXPECT_EQ(whole, 0u);
        EXPECT_GT(ranged, 0u);
        EXPECT_LE(ranged, c.most_ranged);
        break;
      case Ranges::Whole:
        // The file whole once, after any ranges.
        EXPECT_EQ(whole, 1u);
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files.back().headers.count("Range"), 0u);
        break;
    }
    if (c.name == std::string_view("a block digest that lies")) {
      // Its chunk was asked for whole, beside the blocks' ranges.
      const auto whole_chunk = std::make_pair(lied_chunk.offset, std::uint64_t{lied_chunk.length});
      EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const test::LoggedRequest& request) {
        return request.headers.count("Range") == 1 && asked_range(request) == whole_chunk;
      }));
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// Closing the launcher in the middle of an update made from the old file keeps what was written; the
// next call goes on from there like any kept part, asking only for the rest.
// A large old file is not hashed before the download, whatever its size: it asks for its index at
// once and is hashed beside the transfers. Kept when it is the new file, whatever the index;
// fetched whole on the samples' word when it shares nothing with the new file, the rest of it never
// cut; made from the old file when it differs but shares most.
TEST_F(DownloadTest, ALargeOldFileIsSettledBesideTheDownload) {
  constexpr std::size_t size = 64 * 1024 * 1024;
  const std::string old_bytes = pseudo_random_bytes(size, 31);
  std::string changed = old_bytes;
  changed[size / 2] ^= 0x5a;
  const std::string other = pseudo_random_bytes(size, 32);
  const std::string longer = old_bytes + pseudo_random_bytes(3 * 1024 * 1024, 34);
  const std::string added = pseudo_random_bytes(5 * 1024 * 1024, 35);
  const std::string other_longer = other + added;
  const std::string extended = old_bytes + added;
  enum class Fetch { None, Ranges, Whole };
  enum class Index { Served, Missing, Silent };
  struct Case {
    const char* name;
    const std::string& old;
    const std::string& new_bytes;
    Index index;
    Fetch fetch;
    bool cut_whole;  // the old file was cut through, not only sampled
  };
  const Case cases[] = {
      {"the new file already", old_bytes, old_bytes, Index::Served, Fetch::None, false},
      {"the new file already, no index on the server", old_bytes, old_bytes, Index::Missing, Fetch::None,
       false},
      {"nothing in common", old_bytes, other, Index::Served, Fetch::Whole, false},
      {"nothing in common with a longer old file", longer, other, Index::Served, Fetch::Whole, false},
      {"nothing in common with a shorter old file", old_bytes, other_longer, Index::Served, Fetch::Whole,
       false},
      {"one byte changed", old_bytes, changed, Index::Served, Fetch::Ranges, true},
      {"3 MiB cut off the end", longer, old_bytes, Index::Served, Fetch::None, true},
      {"5 MiB added at the end", old_bytes, extended, Index::Served, Fetch::Ranges, true},
      {"one byte changed, no index on the server", old_bytes, changed, Index::Missing, Fetch::Whole, false},
      // Hashed while the index comes: the digest settles it, and the index is not waited for.
      {"the new file already, its index never answered", old_bytes, old_bytes, Index::Silent, Fetch::None,
       false},
  };
  const std::string small_bytes = pseudo_random_bytes(1000, 33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(cache_ / "big.bin", c.old);
    test::write_file(cache_ / "small.bin", "stale");
    publish({offer("big.bin", c.new_bytes), offer("small.bin", small_bytes)});
    const std::string index_path = "/chunks/" + sha256_hex(c.new_bytes);
    switch (c.index) {
      case Index::Served:
        server_->serve(index_path, chunk_index_of(c.new_bytes, root_ / "scratch"));
        break;
      case Index::Missing:
        server_->remove(index_path);
        break;
      case Index::Silent:
        server_->never_answer(index_path);
        break;
    }
    server_->clear_requests();
    const auto events_before = app_.events().size();

    // A silent index is never given up on by the client's stall rule here: only the digest can end
    // the wait for it.
    options_.stall_timeout = c.index == Index::Silent ? 600s : 3s;
    const std::uint64_t cut_before = old_file_bytes_cut();
    const std::uint64_t hashed_before = file_bytes_hashed();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(succeeds(download()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
    const std::uint64_t cut = old_file_bytes_cut() - cut_before;
    const std::uint64_t hashed = file_bytes_hashed() - hashed_before;
    EXPECT_TRUE(test::read_file(cache_ / "big.bin") == c.new_bytes);
    EXPECT_EQ(test::read_file(cache_ / "small.bin"), small_bytes);
    EXPECT_EQ(server_->requests_for(index_path).size(), 1u);
    if (c.cut_whole) {
      EXPECT_GE(cut, c.old.size());
    } else {
      EXPECT_LE(cut, size / 2);
    }
    // Read once at most by the digest (the small file aside). How much of it is read before the
    // samples settle that it differs is a race between the digest and the index's arrival.
    EXPECT_LE(hashed, c.old.size() + 1000);
    const auto files = server_->requests_for("/files/big.bin");
    const auto ranged = std::count_if(files.begin(), files.end(), [](const test::LoggedRequest& request) {
      return request.headers.count("Range") == 1;
    });
    switch (c.fetch) {
      case Fetch::None:
        EXPECT_TRUE(files.empty());
        break;
      case Fetch::Ranges:
        EXPECT_GT(ranged, 0);
        EXPECT_EQ(ranged, static_cast<std::ptrdiff_t>(files.size()));
        break;
      case Fetch::Whole:
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ranged, 0);
        break;
    }
    // One event per entry, in the manifest's order, whether or not it was fetched.
    const auto files_told = event_files();
    EXPECT_EQ(std::vector(files_told.begin() + static_cast<std::ptrdiff_t>(events_before), files_told.end()),
              (std::vector<std::string>{"big.bin", "small.bin"}));
    EXPECT_TRUE(leftovers().empty());
  }
}

// Closing while a large old file is hashed beside the download ends the call between two reads,
// not once the whole file is read (a 32 GiB file with no blocks on disk: seconds of digest).
TEST_F(DownloadTest, ClosingWhileALargeOldFileIsHashedEndsTheCall) {
  constexpr std::uintmax_t size = 32ull << 30;
  test::write_file(cache_ / "huge.bin", "");
  fs::resize_file(cache_ / "huge.bin", size);
  publish({{{"path", "huge.bin"}, {"hash", sha256_hex("not the old file")}, {"size", size}}});
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread closer([&] {
    for (int i = 0; i < 2000 && server_->requests_for("/chunks/" + sha256_hex("not the old file")).empty();
         ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // the old file is being hashed
    cancelled_at = std::chrono::steady_clock::now();
    options_.cancel.cancel();
  });
  auto result = download();
  const auto ended_at = std::chrono::steady_clock::now();
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to download huge.bin: " + std::string(hashing_cancelled));
  // The digest alone takes over ten seconds at any speed a machine has today.
  EXPECT_LT(ended_at - cancelled_at, 5s);
  EXPECT_EQ(fs::file_size(cache_ / "huge.bin"), size);
  EXPECT_TRUE(server_->requests_for("/files/huge.bin").empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DownloadTest, ACancelledUpdateFromTheOldFileGoesOnFromItsPart) {
  const std::string old_bytes = pseudo_random_bytes(3 * 1024 * 1024, 11);
  std::string changed = old_bytes;
  for (std::size_t at : {100'000u, 1'500'000u, 2'900'000u}) changed[at] ^= 0x5a;
  test::write_file(cache_ / "big.bin", old_bytes);
  auto file = std::make_shared<RangedFile>();
  file->body = changed;
  file->hold_at = 2'800'000;  // the range of the last change waits
  serve_ranged(*server_, "/files/big.bin", file);
  publish({offer("big.bin", changed)});
  server_->serve("/chunks/" + sha256_hex(changed), chunk_index_of(changed, root_ / "scratch"));
  options_.stall_timeout = 30s;

  std::jthread closer([this, file] {
    for (int i = 0; i < 2000 && !file->holding; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // for the other ranges and copies to reach the file
    options_.cancel.cancel();
  });
  auto result = download();
  closer.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to download big.bin: request cancelled for url ("))
      << result.error();
  EXPECT_EQ(test::read_file(cache_ / "big.bin"), old_bytes);
  const auto kept = kept_parts();
  ASSERT_EQ(kept.size(), 1u);
  const std::uint64_t kept_size = kept.begin()->second;
  // Past the second change (a range), short of the third (held).
  EXPECT_GT(kept_size, 1'500'000u);
  EXPECT_LT(kept_size, 2'900'000u);
  EXPECT_EQ(test::read_file(parts_ / kept.begin()->first), changed.substr(0, kept_size));

  file->released = true;
  file->hold_at = std::string::npos;
  std::this_thread::sleep_for(100ms);  // for the held answer to end before counting again
  file->bytes_sent = 0;
  server_->clear_requests();
  options_.cancel = CancelSignal();
  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(cache_ / "big.bin") == changed);
  EXPECT_EQ(file->bytes_sent, changed.size() - kept_size);
  EXPECT_TRUE(leftovers().empty());
}

// The old file is cut beside the transfers, and its plan is taken up as soon as it is made: the
// ranges are asked for while another file's transfer is still under way.
TEST_F(DownloadTest, AnUpdateFromTheOldFileGoesOnBesideAFileStillComing) {
  const std::string old_bytes = pseudo_random_bytes(3 * 1024 * 1024, 11);
  std::string changed = old_bytes;
  changed[1'500'000] ^= 0x5a;
  test::write_file(cache_ / "big.bin", old_bytes);
  const std::string slow_bytes = pseudo_random_bytes(600000, 3);
  auto slow = std::make_shared<RangedFile>();
  slow->body = slow_bytes;
  slow->hold_at = 100000;
  serve_ranged(*server_, "/files/slow.bin", slow);
  publish({offer("slow.bin", slow_bytes), offer("big.bin", changed)});
  server_->serve("/chunks/" + sha256_hex(changed), chunk_index_of(changed, root_ / "scratch"));
  options_.stall_timeout = 30s;

  std::atomic<bool> ranges_while_held = false;
  std::jthread watcher([&] {
    for (int i = 0; i < 2000 && !ranges_while_held; ++i) {
      std::this_thread::sleep_for(5ms);
      ranges_while_held = slow->holding && !server_->requests_for("/files/big.bin").empty();
    }
    // Let go: the held answer breaks off, and the download goes on from there.
    slow->hold_at = std::string::npos;
    slow->released = true;
  });
  ASSERT_TRUE(succeeds(download()));
  watcher.join();
  EXPECT_TRUE(ranges_while_held);
  EXPECT_TRUE(test::read_file(cache_ / "big.bin") == changed);
  EXPECT_TRUE(test::read_file(cache_ / "slow.bin") == slow_bytes);
  EXPECT_TRUE(leftovers().empty());
}

// Updates made from old files run beside whole files in the same window; events keep manifest order.
TEST_F(DownloadTest, UpdatesFromOldFilesAndWholeFilesTogetherKeepTheOrder) {
  nlohmann::json files = nlohmann::json::array();
  std::vector<std::string> paths;
  std::map<std::string, std::string> wanted;
  for (int i = 0; i < 3; ++i) {
    const std::string old_bytes = pseudo_random_bytes(2 * 1024 * 1024, 20 + i);
    std::string new_bytes = old_bytes;
    new_bytes[300'000 + i * 500'000] ^= 1;
    const std::string big = "level" + std::to_string(i) + ".pak";
    test::write_file(cache_ / big, old_bytes);
    files.push_back(offer(big, new_bytes));
    server_->serve("/chunks/" + sha256_hex(new_bytes), chunk_index_of(new_bytes, root_ / "scratch"));
    paths.push_back(big);
    wanted[big] = new_bytes;
    for (int j = 0; j < 5; ++j) {
      const std::string small = "s" + std::to_string(i) + std::to_string(j) + ".js";
      files.push_back(offer(small, "small " + small));
      paths.push_back(small);
      wanted[small] = "small " + small;
    }
  }
  publish(files);
  ASSERT_TRUE(succeeds(download()));
  EXPECT_EQ(event_files(), paths);
  for (const auto& [path, bytes] : wanted) EXPECT_TRUE(test::read_file(cache_ / path) == bytes) << path;
  for (int i = 0; i < 3; ++i) {
    const auto asked = server_->requests_for("/files/level" + std::to_string(i) + ".pak");
    ASSERT_FALSE(asked.empty());
    for (const auto& request : asked) EXPECT_EQ(request.headers.count("Range"), 1u);
  }
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace ortavine::launcher

namespace ortavine::launcher {
namespace {

// Answers in pieces of 64 KiB with a pause before each, so that downloads running at once would
// overlap for certain.
void serve_slowly(test::TestServer& server, const std::string& path, std::string body) {
  server.on_get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    std::this_thread::sleep_for(2ms);
                                    sink.write(body.data() + offset,
                                               std::min<std::size_t>(length, 64 * 1024));
                                    return true;
                                  });
  });
}

// Several writers on one cache: the game they fetch, and a watcher that looks at every cache file
// again and again while they run, for one that is there and not whole and right.
class OneWriterTest : public DownloadTest {
 public:
  void SetUp() override {
    DownloadTest::SetUp();
    options_.stall_timeout = 30s;
    nlohmann::json files = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      game_[name] = pseudo_random_bytes(1 << 20, 10 + i);
      files.push_back(offer(name, game_[name]));
      serve_slowly(*server_, "/files/" + name, game_[name]);
    }
    publish(files);
    watcher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (auto wrong = wrong_file()) {
          std::lock_guard lock(mutex_);
          seen_wrong_.push_back(*wrong);
        }
      }
    });
  }

  // A cache file that is there and not the game's, or nothing.
  std::optional<std::string> wrong_file(bool all_there = false) const {
    for (const auto& [name, bytes] : game_) {
      std::error_code error;
      if (!fs::exists(cache_ / name, error)) {
        if (all_there) return name + " is missing";
        continue;
      }
      auto digest = compute_file_hash(cache_ / name);
      // The name may go away between the look and the read; that is no wrong file.
      if (digest && *digest != sha256_hex(bytes)) return name + " holds other bytes";
    }
    return std::nullopt;
  }

  std::vector<std::string> stop_watching() {
    watcher_.request_stop();
    watcher_.join();
    std::lock_guard lock(mutex_);
    return seen_wrong_;
  }

  std::map<std::string, std::string> game_;
  std::jthread watcher_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_wrong_;
};

// Two downloads into one cache at once (a refresh during start-up's own): they take turns, the
// second finds the game current, and a check asked meanwhile waits and answers what is on disk.
TEST_F(OneWriterTest, TwoDownloadsInOneProcessTakeTurns) {
  shell::FakeApp second_app{root_ / "data"};
  shell::FakeApp checking_app{root_ / "data"};
  struct Outcome {
    Result<void> result;
    std::optional<std::string> wrong;  // right after the call answered
  };
  Outcome first, second;
  Result<std::string> check = Error(std::string("not run"));
  {
    std::jthread a([&] {
      first.result = download();
      first.wrong = wrong_file(true);
    });
    std::jthread b([&] {
      second.result = download_updates(second_app, server_->origin(), options_);
      second.wrong = wrong_file(true);
    });
    std::jthread c([&] {
      // Once a file is on its way, a download holds the cache.
      for (int i = 0; i < 2000 && file_requests().empty(); ++i) std::this_thread::sleep_for(5ms);
      check = check_for_updates(checking_app, server_->origin(), options_);
    });
  }
  const auto seen_wrong = stop_watching();
  EXPECT_TRUE(succeeds(first.result));
  EXPECT_TRUE(succeeds(second.result));
  EXPECT_EQ(first.wrong, std::nullopt);
  EXPECT_EQ(second.wrong, std::nullopt);
  EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.front();
  EXPECT_EQ(check, "Game is up to date (v1.0)");
  // Every file was fetched once: the later download found it in place.
  auto requests = file_requests();
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests,
            (std::vector<std::string>{"/files/f0.bin", "/files/f1.bin", "/files/f2.bin", "/files/f3.bin"}));
  EXPECT_EQ(app_.events().size() + second_app.events().size(), 8u);
  EXPECT_TRUE(leftovers().empty());
}

#ifndef _WIN32
// The same with two more launcher processes on the cache.
TEST_F(OneWriterTest, DownloadsOfThreeProcessesTakeTurns) {
  std::vector<pid_t> helpers;
  for (int i = 0; i < 2; ++i) {
    const std::string data = (root_ / "data").string();
    const std::string ca = test::ca_file();
    const std::string origin = server_->origin();
    char* argv[] = {const_cast<char*>(DOWNLOAD_HELPER), const_cast<char*>(origin.c_str()),
                    const_cast<char*>(data.c_str()), const_cast<char*>(ca.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, DOWNLOAD_HELPER, nullptr, nullptr, argv, environ), 0);
    helpers.push_back(pid);
  }
  const auto own = download();
  const auto own_wrong = wrong_file(true);
  for (pid_t pid : helpers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
  }
  const auto seen_wrong = stop_watching();
  EXPECT_TRUE(succeeds(own));
  EXPECT_EQ(own_wrong, std::nullopt);
  EXPECT_EQ(wrong_file(true), std::nullopt);
  EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.front();
  EXPECT_EQ(file_requests().size(), 4u);
  EXPECT_TRUE(leftovers().empty());
}

// A player who moved the cache to another disk behind a link: it downloads and resumes there like
// anywhere. And where a folder of the cache lies on yet another file system, the verified file is
// copied into place.
TEST_F(DownloadTest, ACacheOnAnotherFileSystemDownloadsAndResumes) {
  const fs::path elsewhere = fs::path("/dev/shm") / root_.filename();
  struct stat here {
  }, there{};
  fs::create_directories(elsewhere);
  if (::stat(root_.c_str(), &here) != 0 || ::stat(elsewhere.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    fs::remove_all(elsewhere);
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  }
  const std::string body = pseudo_random_bytes(500000, 6);
  auto file = std::make_shared<RangedFile>();
  file->body = body;
  file->cuts = 3;  // every attempt of the first call breaks off
  file->cut_after = 60000;
  publish({offer("x.bin", body), offer("assets/y.bin", "y")});
  serve_ranged(*server_, "/files/x.bin", file);

  fs::create_directories(elsewhere / "cache");
  fs::create_directories(cache_.parent_path());
  fs::create_directory_symlink(elsewhere / "cache", cache_);
  ASSERT_FALSE(download());
  EXPECT_EQ(kept_parts(), (std::map<std::string, std::uintmax_t>{{sha256_hex(body) + ".part", 180000}}));
  file->bytes_sent = 0;
  // And now assets/ lies back on the test folder's file system, away from the cache's.
  fs::create_directories(root_ / "assets");
  fs::remove_all(cache_ / "assets");  // the first call made it
  fs::create_directory_symlink(root_ / "assets", cache_ / "assets");
  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(elsewhere / "cache" / "x.bin") == body);
  EXPECT_EQ(file->bytes_sent, body.size() - 180000);
  EXPECT_EQ(test::read_file(root_ / "assets" / "y.bin"), "y");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "assets"), fs::directory_iterator()), 1);
  fs::remove_all(elsewhere);
}

// Links planted where the launcher keeps its parts are never followed: the download goes on with
// parts of its own, and what the links point to stays as it was.
TEST_F(DownloadTest, LinksPlantedInThePartFolderAreRefused) {
  const std::string body = pseudo_random_bytes(300000, 7);
  auto file = std::make_shared<RangedFile>();
  file->body = body;
  serve_ranged(*server_, "/files/x.bin", file);
  publish({offer("x.bin", body), offer("y.bin", "y")});
  test::write_file(root_ / "precious", "precious");
  fs::create_directories(parts_);
  // A part and validator of x.bin that lead elsewhere; a part of y.bin without a validator, too.
  fs::create_symlink(root_ / "precious", parts_ / (sha256_hex(body) + ".part"));
  fs::create_symlink(root_ / "precious", parts_ / (sha256_hex(body) + ".validator"));
  fs::create_symlink(root_ / "precious", parts_ / (sha256_hex("y") + ".part"));
  // The cache's lock, too.
  fs::create_symlink(root_ / "precious", cache_ / launcher_folder_name / "lock");

  ASSERT_TRUE(succeeds(download()));
  EXPECT_TRUE(test::read_file(cache_ / "x.bin") == body);
  EXPECT_EQ(test::read_file(cache_ / "y.bin"), "y");
  EXPECT_EQ(test::read_file(root_ / "precious"), "precious");
  EXPECT_FALSE(fs::is_symlink(cache_ / "x.bin"));
  EXPECT_FALSE(fs::is_symlink(cache_ / launcher_folder_name / "lock"));
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}
#endif

}  // namespace
}  // namespace ortavine::launcher
