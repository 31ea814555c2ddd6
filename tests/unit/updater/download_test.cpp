/*
 * Tests the release download on its own and then the whole updater service behind the handler a
 * page calls. The download tests compare the received bytes and the JSON progress messages with
 * what a local server sent, including failed and truncated responses. The service tests publish a
 * signed release on that server and pass handles from one call to the next: check returns a rid,
 * and download and install use it. Cleanup, installer start and process exit are replaced by
 * entries in a shared log, so a test can assert their order, or that none of them happened.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>

#include "shell/fake/fake_shell.hpp"
#include "test_files.hpp"
#include "test_server.hpp"
#include "updater/service.hpp"

namespace ortavine::updater {
namespace {

using Json = nlohmann::json;

// Values run from 0 to 250 and repeat every 251 bytes (7, 38, 69, ...). That period does not line
// up with power-of-two buffers, so a lost, repeated or swapped chunk changes the content.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) % 251);
  return bytes;
}

struct Download {
  Result<std::vector<std::uint8_t>> bytes;
  std::vector<Json> messages;
};

// Each call uses a new client that accepts the test server's certificate. The callback holds
// `result` by reference, so it is valid only while download_release runs.
Download download(const std::string& url, std::vector<net::Header> headers = {}) {
  net::ClientOptions options;
  options.extra_ca_file = test::ca_file();
  net::HttpClient client(options);
  // The error is a placeholder, because a Result has to hold something before the download assigns
  // the real outcome.
  Download result{Error(std::string()), {}};
  result.bytes = download_release(client, url, std::move(headers), [&](std::string message) {
    result.messages.push_back(Json::parse(message));
  });
  return result;
}

TEST(DownloadTest, ProgressMessagesCoverTheWholeBody) {
  test::TestServer server;
  // 3145745 bytes, which the chunked route sends as 31 writes of 100000 and a last one of 45745,
  // so the body arrives in many pieces and ends on an uneven one.
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  server.serve("/release.zip", body);
  server.on_get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    // A chunked response has no Content-Length, so the Started message must report null. The
    // provider is called repeatedly with the offset reached so far until it calls done().
    response.set_chunked_content_provider(
        "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min<std::size_t>(100000, body.size() - offset));
          } else {
            sink.done();
          }
          return true;
        });
  });
  struct Case {
    const char* path;
    Json content_length;
  };
  for (const auto& c : {Case{"/release.zip", body.size()}, Case{"/chunked", nullptr}}) {
    const auto result = download(server.origin() + c.path);
    ASSERT_TRUE(result.bytes) << result.bytes.error();
    EXPECT_EQ(std::string(result.bytes->begin(), result.bytes->end()), body) << c.path;
    // The least a non-empty body can produce: Started, one Progress and Finished. The checks below
    // index on that basis.
    ASSERT_GE(result.messages.size(), 3u);
    EXPECT_EQ(result.messages.front(),
              Json({{"event", "Started"}, {"data", {{"contentLength", c.content_length}}}}));
    EXPECT_EQ(result.messages.back(), Json({{"event", "Finished"}}));
    std::size_t total = 0;
    // Skips the first and last message. Writing the bound as `i + 1 < size` avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 1; i + 1 < result.messages.size(); ++i) {
      EXPECT_EQ(result.messages[i]["event"], "Progress");
      total += result.messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    // Chunk lengths are increments, not running totals, so their sum has to equal the body size.
    EXPECT_EQ(total, body.size()) << c.path;
  }
  const auto request = server.requests_for("/release.zip").at(0);
  EXPECT_EQ(request.headers.find("Accept")->second, "application/octet-stream");
  EXPECT_EQ(request.headers.count("Accept"), 1u);
  EXPECT_EQ(request.headers.find("User-Agent")->second, user_agent);
}

// Started belongs to the arrival of body bytes: with none there is neither Started nor Progress,
// so a page must cope with Finished coming alone.
TEST(DownloadTest, EmptyBodySendsFinishedOnly) {
  test::TestServer server;
  server.serve("/empty", "");
  const auto result = download(server.origin() + "/empty");
  ASSERT_TRUE(result.bytes) << result.bytes.error();
  EXPECT_TRUE(result.bytes->empty());
  EXPECT_EQ(result.messages, std::vector<Json>{Json({{"event", "Finished"}})});
}

TEST(DownloadTest, FailuresSendNoFinished) {
  test::TestServer server;
  server.serve("/teapot", "short and stout", 418);
  server.serve("/odd", "?", 599);
  // The connection ends after 50000 of 200000 bytes, so this failure arrives when progress may
  // already have been reported.
  server.cut_off("/cut", pattern(200000), 50000);
  struct Case {
    std::string path;
    std::string expected;
  };
  // `/missing` has no route and gives the server's 404. Status 599 has no standard reason phrase
  // and shows the fallback text. Only a prefix is compared, since the text after the URL in the
  // `/cut` case is left open.
  const Case cases[] = {
      {"/missing", "`Download request failed with status: 404 Not Found`"},
      {"/teapot", "`Download request failed with status: 418 I'm a teapot`"},
      {"/odd", "`Download request failed with status: 599 <unknown status code>`"},
      {"/cut", "request or response body error for url (" + server.origin() + "/cut): "},
  };
  for (const auto& c : cases) {
    const auto result = download(server.origin() + c.path);
    ASSERT_FALSE(result.bytes) << c.path;
    EXPECT_TRUE(result.bytes.error().starts_with(c.expected)) << c.path << ": " << result.bytes.error();
    // A page may take Finished as the sign of a complete body, so no failure may send it, even
    // after some Progress messages.
    for (const auto& message : result.messages) EXPECT_NE(message["event"], "Finished") << c.path;
  }
  // A status failure is known before any body byte: no message at all.
  EXPECT_TRUE(download(server.origin() + "/missing").messages.empty());
}

// A single leading `+` and leading zeros are accepted; signs beyond that, spaces, letters and
// non-ASCII bytes are not. The largest 64-bit value, 18446744073709551615, still fits, and one
// more gives no value instead of wrapping round to 0.
TEST(DownloadTest, ContentLengthRule) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"512", 512},
      {"+512", 512},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"12a", std::nullopt},
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"5 6", std::nullopt},
      {"5\x80", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(content_length(value), expected) << value;
}

// The service end to end, in the process: check, download, verify, install, with the start of the
// installer and the end of the process recorded instead of carried out.
class ServiceTest : public ::testing::Test {
 protected:
  // Two key pairs, so that a release can carry a well-formed signature from a key the service was
  // not given.
  void SetUp() override {
    key_ = test::make_minisign_key(keys_.path(), "studio");
    other_key_ = test::make_minisign_key(keys_.path(), "other");
  }

  // Builds a service whose effects write to this fixture's log through `this`, so it must not be
  // used after the fixture is gone. Target linux and version 1.0.0 decide the endpoint path, which
  // publish has to match.
  std::shared_ptr<UpdaterService> service(const std::string& pubkey) {
    Environment environment;
    environment.product_name = "Ortavine";
    environment.version = "1.0.0";
    environment.target = "linux";
    environment.arch = "x86_64";
    environment.exe_path = std::filesystem::path("/opt/ortavine/ortavine");
    environment.temp_dir = temp_.path();
    // The second argument has a space and ends in a backslash, the awkward case for Windows
    // quoting that the expected command line checks.
    environment.launcher_args = {"--profile", R"(C:\My Files\)"};
    environment.ca_file = test::ca_file();
    Effects effects;
    effects.cleanup = [this] { log_.push_back("cleanup"); };
    // Reports success without running anything, so the install goes on to its exit step.
    effects.start = [this](const std::filesystem::path& program,
                           std::string_view parameters) -> Result<void> {
      log_.push_back("start " + program.string() + " " + std::string(parameters));
      return {};
    };
    // Only records the status. Unlike a real exit it returns, so the code after it in the service
    // still runs and the test gets its answer.
    effects.exit = [this](int status) { log_.push_back("exit " + std::to_string(status)); };
    auto created = UpdaterService::create(launcher_settings_section(server_.origin(), pubkey),
                                          std::move(environment), std::move(effects));
    EXPECT_TRUE(created) << created.error();
    return *created;
  }

  // Publishes `release` as version 1.1.0 for linux-x86_64, signed with `key`.
  void publish(const std::string& release, const test::MinisignKey& key,
               std::string_view trusted_comment = "release for tests") {
    // Publishing again on the same paths is how the looping tests swap the release or its
    // signature between cases.
    server_.serve("/releases/r.bin", release);
    const std::string signature =
        test::minisign_sign_bytes(key, keys_.path(), release, false, trusted_comment);
    const Json document = {
        {"version", "1.1.0"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.origin() + "/releases/r.bin"}, {"signature", signature}}}}}};
    server_.serve("/updater/linux/1.0.0", document.dump(), 200, "application/json");
  }

  // Calls an operation through the handler the shell registers, as a page would.
  Result<std::string> call(std::shared_ptr<UpdaterService> service, const std::string& operation,
                           const std::string& args) {
    shell::FakeApp app(std::filesystem::path("/nonexistent"));
    // Messages pile up in the fixture across calls; a test that looks at one call among several
    // has to clear them first.
    shell::PluginCall plugin_call{operation, args,
                                  [this](std::string message) { messages_.push_back(message); }};
    // A new handler is made for every call, so the handles that link check, download and install
    // must live in the shared service.
    return plugin_handler(std::move(service))(app, plugin_call);
  }

  // Keys are kept apart from temp_, so a listing of temp_ shows only what the service wrote.
  test::TempDir keys_;
  test::TempDir temp_;
  test::TestServer server_;
  test::MinisignKey key_;
  test::MinisignKey other_key_;
  std::vector<std::string> log_;
  std::vector<std::string> messages_;
};

TEST_F(ServiceTest, ArgumentsFromThePageNestNoDeeperThanTheLimit) {
  publish(test::make_zip({{"installer.exe", "#!/bin/sh\n"}}), key_);
  auto updater = service(key_.pubkey);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(call(updater, "check", deep),
            Error(std::string("the arguments have nesting deeper than 256 levels")));
  // Handle 0 comes with the same nesting error and not a missing-handle error, so depth is checked
  // before the arguments are used.
  EXPECT_EQ(call(updater, "downloadAndInstall", R"({"rid":0,"options":)" + deep + "}"),
            Error(std::string("the arguments have nesting deeper than 256 levels")));
  // The refused calls leave the service usable: an ordinary check still succeeds.
  EXPECT_TRUE(call(updater, "check", "null"));
}

TEST_F(ServiceTest, DownloadAndInstallStartsTheVerifiedInstaller) {
  publish(test::make_zip({{"installer.exe", "#!/bin/sh\n"}, {"data/readme.txt", "hello"}}), key_);
  auto updater = service(key_.pubkey);
  const auto record = call(updater, "check", "null");
  ASSERT_TRUE(record) << record.error();
  const Json parsed = Json::parse(*record);
  EXPECT_EQ(parsed["version"], "1.1.0");
  const auto answer =
      call(updater, "downloadAndInstall",
           R"({"rid":)" + parsed["rid"].dump() + R"(,"options":{"headers":[["X-Token","t"]]}})");
  ASSERT_TRUE(answer) << answer.error();

  const auto tree = test::list_tree(temp_.path());
  // Four entries: the unpacked folder, installer.exe, data and data/readme.txt. The folder is
  // listed first, which the next lines rely on.
  ASSERT_EQ(tree.size(), 4u) << ::testing::PrintToString(tree);
  EXPECT_TRUE(tree[0].starts_with("Ortavine-1.1.0-updater-"));
  const auto installer = temp_.path() / tree[0] / "installer.exe";
  EXPECT_EQ(test::read_file(installer), "#!/bin/sh\n");
  // The order matters: cleanup must come before the installer starts, and exit last. The profile
  // path is quoted for its space, and its final backslash is doubled because a single one would
  // escape the closing quote under the Windows command-line rules.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "cleanup",
                      "start " + installer.string() + R"( /P /R /UPDATE /ARGS --profile "C:\My Files\\")",
                      "exit 0"}));
  EXPECT_EQ(Json::parse(messages_.front())["event"], "Started");
  EXPECT_EQ(messages_.back(), R"({"event":"Finished"})");
  // The download's headers replace the check's.
  EXPECT_EQ(server_.requests_for("/releases/r.bin").at(0).headers.find("X-Token")->second, "t");
}

TEST_F(ServiceTest, DownloadThenInstallUnderTheirOwnHandles) {
  // This release is not a zip archive, so it is taken as the installer itself and written under a
  // name made from product and version.
  publish("MZ pretend installer", key_);
  auto updater = service(key_.pubkey);
  const auto record = call(updater, "check", R"({"headers":[["X-Check","c"]]})");
  ASSERT_TRUE(record) << record.error();
  const std::string rid = Json::parse(*record)["rid"].dump();
  // The answer is a second handle, for the downloaded bytes; it is JSON text and is spliced
  // unchanged into the install call as bytesRid.
  const auto downloaded = call(updater, "download", R"({"rid":)" + rid + "}");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(test::list_tree(temp_.path()).empty()) << "downloading alone writes nothing";
  // The download call gave no headers of its own, so those of the check are sent.
  EXPECT_EQ(server_.requests_for("/releases/r.bin").at(0).headers.find("X-Check")->second, "c");

  // An unknown bytes handle is refused without using up the update's handle, as the install right
  // after it succeeds with the same rid.
  EXPECT_FALSE(call(updater, "install", R"({"rid":)" + rid + R"(,"bytesRid":999})"));
  const auto installed = call(updater, "install", R"({"rid":)" + rid + R"(,"bytesRid":)" + *downloaded + "}");
  ASSERT_TRUE(installed) << installed.error();
  const auto tree = test::list_tree(temp_.path());
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(std::filesystem::path(tree[1]).filename(), "Ortavine-1.1.0-installer.exe");
  EXPECT_EQ(log_.back(), "exit 0");
}

TEST_F(ServiceTest, UnverifiedReleasesWriteNothing) {
  const std::string release = test::make_zip({{"installer.exe", "#!/bin/sh\n"}});
  struct Case {
    const char* what;
    std::string pubkey;
    std::string signed_by;  // "studio" or "other"
    std::string expected;
  };
  const Case cases[] = {
      {"the empty key of the default configuration", "", "studio", "Invalid encoding in minisign data"},
      {"a release signed with another key", key_.pubkey, "other",
       "The signature was created with a different key than the one provided"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's messages, so the Finished seen below belongs to this download.
    // The log is not cleared, as it must stay empty through both cases.
    messages_.clear();
    publish(release, c.signed_by == "studio" ? key_ : other_key_);
    auto updater = service(c.pubkey);
    const auto record = call(updater, "check", "null");
    ASSERT_TRUE(record) << record.error();
    const auto answer =
        call(updater, "downloadAndInstall", R"({"rid":)" + Json::parse(*record)["rid"].dump() + "}");
    EXPECT_EQ(answer, Error(c.expected)) << c.what;
    // The bytes arrive in full before the signature is judged, so Finished means downloaded, not
    // accepted; the refusal comes only in the answer.
    EXPECT_EQ(messages_.back(), R"({"event":"Finished"})") << c.what;
    EXPECT_TRUE(test::list_tree(temp_.path()).empty()) << c.what;
    EXPECT_TRUE(log_.empty()) << c.what;
  }
}

// A release offered as 1.1.0 whose signature vouches for another version is refused before
// anything is written: an old signed installer can't come back as an update.
TEST_F(ServiceTest, TheSignedVersionMustBeTheOfferedOne) {
  const std::string release = "MZ pretend installer";
  const std::string other = "The signature is for release version ";
  struct Case {
    std::string comment;
    std::string refusal;  // empty: installed
  };
  // The trusted comment is split at tabs, and empty fields are skipped. Without a `version:` field
  // the release installs. With one, a leading `v` is tolerated, but `1.1`, `01.1.0`, a space after
  // the colon or an added `+7` is refused, and the value is quoted as written. Two version fields
  // are refused even when the first one matches.
  const Case cases[] = {
      {"timestamp:1765000000\tfile:r.bin\tversion:1.1.0", ""},
      {"timestamp:1765000000\tfile:r.bin\tversion:1.0.0", other + "1.0.0, not for the offered version 1.1.0"},
      {"timestamp:1765000000\tfile:r.bin\tversion:9.9.9", other + "9.9.9, not for the offered version 1.1.0"},
      {"timestamp:1765000000\tfile:r.bin", ""},
      {"release for tests", ""},
      {"timestamp:1765000000\tfile:r.bin\tversion:v1.1.0", ""},
      {"\t\ttimestamp:1765000000\t\tversion:1.1.0\t", ""},
      {"timestamp:1765000000\tversion:1.1", other + "1.1, not for the offered version 1.1.0"},
      {"timestamp:1765000000\tversion:01.1.0", other + "01.1.0, not for the offered version 1.1.0"},
      {"timestamp:1765000000\tversion: 1.1.0", other + " 1.1.0, not for the offered version 1.1.0"},
      {"timestamp:1765000000\tversion:1.1.0+7", other + "1.1.0+7, not for the offered version 1.1.0"},
      {"version:1.1.0\tversion:1.0.0", "The signature names more than one release version"},
      // A field name is matched as written; this one is not the version field.
      {"Version:1.0.0 was the last", ""},
  };
  for (const auto& c : cases) {
    // An accepted case leaves cleanup, start and exit entries behind, which would break the
    // empty-log check of a refused case after it.
    log_.clear();
    publish(release, key_, c.comment);
    auto updater = service(key_.pubkey);
    const auto record = call(updater, "check", "null");
    ASSERT_TRUE(record) << record.error();
    const auto answer =
        call(updater, "downloadAndInstall", R"({"rid":)" + Json::parse(*record)["rid"].dump() + "}");
    const auto tree = test::list_tree(temp_.path());
    if (c.refusal.empty()) {
      EXPECT_TRUE(answer) << c.comment << ": " << answer.error();
      EXPECT_EQ(log_.back(), "exit 0") << c.comment;
    } else {
      EXPECT_EQ(answer, Error(c.refusal)) << c.comment;
      EXPECT_TRUE(tree.empty()) << c.comment;
      EXPECT_TRUE(log_.empty()) << c.comment;
    }
    // Removes what an accepted case wrote. remove_all deletes the folder itself too, so it has to
    // be created again for the next case.
    std::filesystem::remove_all(temp_.path());
    std::filesystem::create_directories(temp_.path());
  }
}

TEST_F(ServiceTest, RefusedCalls) {
  publish("MZ", key_);
  auto updater = service(key_.pubkey);
  // Keeps one update first, so the refusal of handle 41 is about that handle and not about a
  // service that holds nothing.
  ASSERT_TRUE(call(updater, "check", "null"));
  EXPECT_EQ(call(updater, "downloadAndInstall", R"({"rid":41})"),
            Error(std::string("no update is kept under the handle 41")));
  EXPECT_FALSE(call(updater, "downloadAndInstall", "null"));
  EXPECT_FALSE(call(updater, "check", "{not json"));
  EXPECT_EQ(call(updater, "close", "null"), Error(std::string("the updater has no operation `close`")));
  EXPECT_TRUE(log_.empty());
  // Each refusal comes before any download starts, so no progress message is sent and no effect
  // runs.
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
}  // namespace ortavine::updater
