/*
 * Runs update checks against a local HTTPS test server and pins what comes back: an offer, no
 * update, or an exact failure text. A test registers answers on the server, expands an endpoint
 * template through check_for_update, and then looks at both the result and the requests the server
 * recorded. The result has two layers: the outer one holds an error or a success, and a success
 * may still be empty, which means nothing to offer. The later tests need no server and cover the
 * parts a check is built from: page options, version encoding, endpoint expansion and the settings
 * section.
 */
#include "updater/check.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "test_files.hpp"
#include "test_server.hpp"
#include "updater/service.hpp"

namespace ortavine::updater {
namespace {

using Json = nlohmann::json;

// Target and architecture together form the platform key `windows-x86_64` that release documents
// are searched for. The temp folder does not exist, yet checks succeed with this environment, so a
// check must not come to depend on that folder.
Environment launcher_at(std::string version) {
  Environment environment;
  environment.product_name = "Ortavine";
  environment.version = std::move(version);
  environment.target = "windows";
  environment.arch = "x86_64";
  environment.exe_path = std::filesystem::path("/opt/ortavine/ortavine");
  environment.temp_dir = "/nonexistent-temp";
  environment.ca_file = test::ca_file();
  return environment;
}

// Fills the settings directly instead of going through read_settings, so the scheme rules for
// endpoints are not applied here and the other fields keep their defaults.
UpdaterSettings endpoints(std::vector<std::string> list) {
  UpdaterSettings settings;
  settings.endpoints = std::move(list);
  return settings;
}

// The version carries a leading `v`. The parsed version drops it (1.2.0), while the record's
// rawJson must keep it as sent.
const char* document_for_windows =
    R"({"version":"v1.2.0","notes":"New things","pub_date":"2026-03-01T10:20:30Z",
  "platforms":{"windows-x86_64":{"url":"https://127.0.0.1:1/r.zip","signature":"c2ln"}}})";

class CheckTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so routes and recorded requests do not
  // carry over from one test to the next.
  test::TestServer server_;
  std::string at(const std::string& path) { return server_.origin() + path; }
};

TEST_F(CheckTest, OffersANewerReleaseWithItsRecord) {
  // This is the path the template below must expand to with target windows and version 1.0.0; any
  // other expansion would miss the route.
  server_.serve("/updater/windows/1.0.0", document_for_windows, 200, "application/json");
  auto update =
      check_for_update(endpoints({at("/updater/{{target}}/{{current_version}}")}), launcher_at("1.0.0"), {});
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  const auto record = update_record(7, **update);
  // Compared as text, so key order counts. The expected rawJson goes through ordered_json because
  // plain nlohmann::json sorts object keys and would lose the document's order of version, notes,
  // pub_date, platforms.
  EXPECT_EQ(record.dump(), std::string(R"({"rid":7,"currentVersion":"1.0.0","version":"1.2.0",)") +
                               R"("date":"2026-03-01T10:20:30Z","body":"New things","rawJson":)" +
                               nlohmann::ordered_json::parse(document_for_windows).dump() + "}");
  EXPECT_EQ((*update)->file.url, "https://127.0.0.1:1/r.zip");

  // The request: Accept, a User-Agent naming the updater, nothing else of ours.
  const auto requests = server_.requests_for("/updater/windows/1.0.0");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Accept")->second, "application/json");
  // Looking up one value would not reveal a second Accept header, so the count is checked as well.
  EXPECT_EQ(requests[0].headers.count("Accept"), 1u);
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, user_agent);
}

// Going from 1.0.0+7 to 1.0.0+8 counts as an update here, although Semantic Versioning ignores
// build metadata when it ranks versions. The document also has no `platforms`, so url and
// signature come from its top level, and the text/plain content type does not stop it from being
// read.
TEST_F(CheckTest, AnswersWithoutNotesOrDateAndWithTheCallersOptions) {
  server_.serve("/updater/linux/1.0.0+7/x86_64",
                R"({"version":"1.0.0+8","url":"https://127.0.0.1:1/r.zip","signature":"c2ln"})", 200,
                "text/plain");
  CheckOptions options;
  // The lower-case `accept` must replace the updater's own Accept rather than join it, which the
  // count of 1 further down confirms.
  options.headers = {{"Authorization", "Bearer t"}, {"accept", "application/vnd.release+json"}};
  // Overrides the environment's `windows` in the endpoint; the architecture still comes from the
  // environment.
  options.target = "linux";
  auto update = check_for_update(endpoints({at("/updater/{{target}}/{{current_version}}/{{arch}}")}),
                                 launcher_at("1.0.0+7"), options);
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  const auto record = update_record(1, **update);
  EXPECT_TRUE(record["date"].is_null());
  EXPECT_TRUE(record["body"].is_null());
  EXPECT_EQ(record["currentVersion"], "1.0.0+7");
  const auto requests = server_.requests_for("/updater/linux/1.0.0+7/x86_64");
  ASSERT_EQ(requests.size(), 1u);
  // The route is registered with a plain `+`, but the raw request target must carry `%2B`, since
  // many servers read a bare `+` as a space in a query.
  EXPECT_EQ(requests[0].target, "/updater/linux/1.0.0%2B7/x86_64");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer t");
  EXPECT_EQ(requests[0].headers.count("Accept"), 1u);
  EXPECT_EQ(requests[0].headers.find("Accept")->second, "application/vnd.release+json");
}

TEST_F(CheckTest, TheTimeLimitAndTheProxyOfTheCheckAreHonoured) {
  // Without its own limit the request would wait for the client's 30 s stall guard.
  server_.never_answer("/updater/windows/1.0.0");
  CheckOptions limited;
  limited.timeout_ms = 300;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(check_for_update(endpoints({at("/updater/{{target}}/{{current_version}}")}),
                                launcher_at("1.0.0"), limited));
  // The bound sits well between the 300 ms limit and the 30 s guard: a slow machine still passes,
  // while an ignored limit fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  // A proxy where nothing listens makes an endpoint that works unreachable: the request went to the proxy.
  server_.serve("/updater/windows/1.0.1", document_for_windows, 200, "application/json");
  CheckOptions proxied;
  std::string proxy = test::unreachable_origin();
  proxied.proxy = "http" + proxy.substr(proxy.find(':'));
  EXPECT_FALSE(check_for_update(endpoints({at("/updater/windows/1.0.1")}), launcher_at("1.0.0"), proxied));
  // Rules out a silent fallback to a direct connection after the proxy failed.
  EXPECT_TRUE(server_.requests_for("/updater/windows/1.0.1").empty());
  CheckOptions direct;
  // The control case: the same endpoint works without the proxy, so the failure above came from
  // the proxy alone.
  EXPECT_TRUE(check_for_update(endpoints({at("/updater/windows/1.0.1")}), launcher_at("1.0.0"), direct));
}

// The server matches the route by path, so the filled query is visible only in the recorded
// target. Version 0.9.0 is older than 1.0.0, which makes this a success with nothing to offer, not
// an error.
TEST_F(CheckTest, TemplatesInTheQueryAreFilledToo) {
  server_.serve("/check", R"({"version":"0.9.0","url":"https://127.0.0.1:1/r.zip","signature":"c2ln"})");
  auto update = check_for_update(endpoints({at("/check?v={{current_version}}&t={{target}}&a={{arch}}")}),
                                 launcher_at("1.0.0"), {});
  ASSERT_TRUE(update) << update.error();
  EXPECT_FALSE(*update);
  ASSERT_EQ(server_.requests_for("/check").size(), 1u);
  EXPECT_EQ(server_.requests_for("/check")[0].target, "/check?v=1.0.0&t=windows&a=x86_64");
}

TEST_F(CheckTest, EndpointsAreTriedInOrder) {
  const std::string newer = R"({"version":"1.2.0","url":"https://127.0.0.1:1/r.zip","signature":"c2ln"})";
  server_.serve("/newer", newer);
  server_.serve("/none", "", 204);
  server_.serve("/html", "<!doctype html><title>Welcome</title>", 200, "text/html");
  // `1.2` has no patch number, so the document is valid JSON but fails when its version is read.
  server_.serve("/bad-document", R"({"version":"1.2"})");
  server_.serve(
      "/no-platform",
      R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.test/r","signature":"s"}}})");
  // Older than the launcher and without the platform: the expected answer is no update, so a
  // missing platform matters only when the release is newer.
  server_.serve("/old-no-platform", R"({"version":"0.2.0","platforms":{}})");
  server_.serve("/both", R"({"version":"1.2.0","url":"https://127.0.0.1:1/top.zip","signature":"top",
    "platforms":{"windows-x86_64":{"url":"https://127.0.0.1:1/win.zip","signature":"win"}}})");
  // A null `platforms` counts as absent, which makes the top-level url required; the failure names
  // `url`, not the platform.
  server_.serve("/null-platforms", R"({"version":"1.2.0","platforms":null,"signature":"s"})");
  server_.serve("/no-time",
                R"({"version":"1.2.0","pub_date":"2026-03-01","url":"https://a.test/r","signature":"s"})");
  const std::string unreachable = test::unreachable_origin() + "/x";

  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::string expected;  // "offer <url>", "null", or the failure text (a prefix when it ends in "...")
  };
  // The rows fix which answers end the check and which move on. A 204 or a 200 that is not JSON
  // ends it at once; an error status, a failed connection or a JSON document that cannot be read
  // as a release passes to the next endpoint. When nothing is offered, a reader or connection
  // error outlives a later 404, and a list of 404s alone gives the general text.
  const Case cases[] = {
      {"204 ends the check", {at("/none"), at("/newer")}, "null"},
      {"404 alone", {at("/missing")}, "Could not fetch a valid release JSON from the remote"},
      {"404 then an offer", {at("/missing"), at("/newer")}, "offer https://127.0.0.1:1/r.zip"},
      {"HTML with 200 ends the check",
       {at("/html"), at("/newer")},
       "error decoding response body for url (" + at("/html") + "): ..."},
      {"bad document then an offer", {at("/bad-document"), at("/newer")}, "offer https://127.0.0.1:1/r.zip"},
      {"bad document last",
       {at("/newer-missing"), at("/bad-document")},
       "unexpected end of input while parsing patch version number"},
      {"bad document, then 404: the reader's error stays",
       {at("/bad-document"), at("/missing")},
       "unexpected end of input while parsing patch version number"},
      {"no response, then 404",
       {unreachable, at("/missing")},
       "error sending request for url (" + unreachable + "): ..."},
      {"no response, then an offer", {unreachable, at("/newer")}, "offer https://127.0.0.1:1/r.zip"},
      {"missing platform",
       {at("/no-platform")},
       "the platform `windows-x86_64` was not found on the response `platforms` object"},
      {"missing platform, not newer", {at("/old-no-platform")}, "null"},
      {"platforms beside a top-level url", {at("/both")}, "offer https://127.0.0.1:1/win.zip"},
      {"platforms null without url",
       {at("/null-platforms")},
       "the `url` field was not set on the updater response"},
      {"pub_date without a time", {at("/no-time")}, "invalid value for `pub_date`: ..."},
      {"no endpoints", {}, "Updater does not have any endpoints set."},
  };
  // Folds the two-layer result into one string, so errors, offers and empty successes can share a
  // single expected column.
  for (const auto& c : cases) {
    const auto update = check_for_update(endpoints(c.list), launcher_at("1.0.0"), {});
    std::string got;
    if (!update) {
      got = update.error();
    } else {
      got = *update ? "offer " + (*update)->file.url : "null";
    }
    // The last three characters are the `...` marker itself. What follows the prefix is detail
    // these cases deliberately leave unpinned.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.what;
    }
  }
}

// An offer of 9.9.9 would appear if the redirect to plain HTTP were followed. The request count of
// zero shows that the plain server was not even contacted, which a check of the error text alone
// would not prove.
TEST_F(CheckTest, ARedirectFromHttpsGoesOnlyToHttps) {
  test::PlainServer plain(R"({"version":"9.9.9","url":"http://127.0.0.1:1/evil.zip","signature":"c2ln"})");
  server_.on_get("/updater/windows/1.0.0", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.origin() + "/updater/windows/1.0.0", 307);
  });
  const auto update =
      check_for_update(endpoints({at("/updater/{{target}}/{{current_version}}")}), launcher_at("1.0.0"), {});
  ASSERT_FALSE(update);
  EXPECT_TRUE(update.error().starts_with("error following redirect for url (")) << update.error();
  EXPECT_EQ(plain.requests(), 0u);

  server_.on_get("/updater/windows/1.0.0", [](const httplib::Request&, httplib::Response& response) {
    // A relative location resolves against the HTTPS origin, so this redirect stays on HTTPS and
    // has to be followed.
    response.set_redirect("/current-release", 302);
  });
  server_.serve("/current-release", document_for_windows);
  const auto followed =
      check_for_update(endpoints({at("/updater/{{target}}/{{current_version}}")}), launcher_at("1.0.0"), {});
  ASSERT_TRUE(followed) << followed.error();
  ASSERT_TRUE(*followed);
  EXPECT_EQ((*followed)->version, "1.2.0");
}

TEST_F(CheckTest, DocumentsNestedPastTheLimitEndTheCheckBeforeAnythingRecursesOverThem) {
  // Builds balanced empty arrays: nested(2) is `[[]]`, the same text a compact dump gives, so the
  // result can be compared directly.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string head =
      R"({"version":"1.2.0","url":"https://127.0.0.1:1/r.zip","signature":"c2ln","extra":)";
  server_.serve("/deep", head + nested(100000) + "}");
  server_.serve("/at-limit", head + nested(255) + "}");

  // The document's object is level 1, so the n-th bracket opens level n + 1. The 256th bracket is
  // the first past the limit and stands at column head.size() + 256, which shows that reading
  // stops there and not at the end of the text.
  EXPECT_EQ(
      check_for_update(endpoints({at("/deep")}), launcher_at("1.0.0"), {}),
      Error("error decoding response body for url (" + at("/deep") + "): parse error at line 1, column " +
            std::to_string(head.size() + 256) + ": nesting deeper than 256 levels"));

  // 256 levels in all (the document's own object is the first) reach the page's record whole.
  const auto update = check_for_update(endpoints({at("/at-limit")}), launcher_at("1.0.0"), {});
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  // The record is made from a copy, so copying an Update must keep the deeply nested document
  // intact.
  const Update kept = **update;
  EXPECT_EQ(update_record(1, kept)["rawJson"]["extra"].dump(), nested(255));
}

TEST(CheckStartTest, LauncherProgramWithoutAFolderFailsBeforeAnyRequest) {
  // Were a request made, the nothing-listens address would fail it with the client's text instead.
  const auto settings = endpoints({test::unreachable_origin() + "/x"});
  auto environment = launcher_at("1.0.0");
  // The root path has no folder above it to serve as the place of the launcher program.
  environment.exe_path = std::filesystem::path("/");
  EXPECT_EQ(check_for_update(settings, environment, {}),
            Error(std::string("Failed to determine updater package extract path.")));
  // The path is itself a result: a failure to find the program is stored in it and must come out
  // of the check word for word.
  environment.exe_path = Error(std::string("No such file or directory (os error 2)"));
  EXPECT_EQ(check_for_update(settings, environment, {}),
            Error(std::string("No such file or directory (os error 2)")));
}

TEST(CheckOptionsTest, ReadsThePagesOptions) {
  const auto options = CheckOptions::read(Json::parse(
      R"({"headers":[["X-A","1"]],"timeout":2500,"proxy":"http://127.0.0.1:3128","target":"linux","allowDowngrades":true})"));
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->headers, (std::vector<net::Header>{{"X-A", "1"}}));
  EXPECT_EQ(options->timeout_ms, 2500u);
  // The proxy is kept in normalised URL form, hence the added slash.
  EXPECT_EQ(options->proxy, "http://127.0.0.1:3128/");
  EXPECT_EQ(options->target, "linux");
  EXPECT_TRUE(options->allow_downgrades);
  // JSON null stands for a page that passes no options and is accepted.
  EXPECT_TRUE(CheckOptions::read(nullptr));

  // In these raw strings `\r\n` is a JSON escape, so the parsed header value holds a real line
  // break, which would start a second header if it were let through. The others are a space in a
  // name, an object in place of pairs, a negative timeout, a proxy that is no URL and a string for
  // a boolean.
  const char* refused[] = {R"({"headers":[["Bad Name","1"]]})", R"({"headers":[["X-A","a\r\nInjected: 1"]]})",
                           R"({"headers":{"X-A":"1"}})",        R"({"timeout":-1})",
                           R"({"proxy":"not a url"})",          R"({"allowDowngrades":"yes"})"};
  for (const char* text : refused) EXPECT_FALSE(CheckOptions::read(Json::parse(text))) << text;
  EXPECT_EQ(CheckOptions::read(Json::parse(R"({"headers":[["Bad Name","1"]]})")),
            Error(std::string("invalid HTTP header name")));
}

TEST(EndpointTest, EncodingAndExpansion) {
  EXPECT_EQ(encode_version("1.0.0+7"), "1.0.0%2B7");
  EXPECT_EQ(encode_version("1.0.0-rc.1"), "1.0.0-rc.1");
  // The bytes are a, 0x01, 0x7F, the two UTF-8 bytes of é and a space. Control and non-ASCII bytes
  // are escaped one by one, while the space is left as it is.
  EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa9 ", 6)), "a%01%7F%C3%A9 ");
  EXPECT_EQ(expand_endpoint("https://cdn.example/updater/{{target}}/{{current_version}}", "1.0.0", "windows",
                            "x86_64"),
            "https://cdn.example/updater/windows/1.0.0");
  // The version arrives already encoded, so expansion must not turn `%2B` into `%252B`.
  EXPECT_EQ(
      expand_endpoint("https://cdn.example/{{arch}}/u?v={{current_version}}", "1.0.0%2B7", "linux", "x86_64"),
      "https://cdn.example/x86_64/u?v=1.0.0%2B7");
  // An endpoint that is no URL fails with the URL reader's text.
  EXPECT_FALSE(expand_endpoint("cdn.example/{{target}}", "1.0.0", "windows", "x86_64"));
}

TEST(SettingsTest, ReadsTheSectionAndRefusesInsecureEndpoints) {
  const std::string insecure(insecure_endpoint_text);
  struct Case {
    const char* json;
    std::string error;  // empty: accepted
  };
  // One insecure endpoint refuses the whole list, and the opt-out flag works in camelCase and
  // kebab-case. An empty or absent endpoint list is accepted here and fails only when a check
  // runs; unknown fields are ignored.
  const Case cases[] = {
      {R"({"endpoints":["https://cdn.example/u/{{target}}"],"pubkey":""})", ""},
      {R"({"endpoints":["http://cdn.example/u"],"pubkey":""})", insecure},
      {R"({"endpoints":["https://cdn.example/u","http://cdn.example/u"],"pubkey":""})", insecure},
      {R"({"endpoints":["ftp://cdn.example/u"],"pubkey":""})", insecure},
      {R"({"endpoints":["http://cdn.example/u"],"pubkey":"","dangerousInsecureTransportProtocol":true})", ""},
      {R"({"endpoints":["http://cdn.example/u"],"pubkey":"","dangerous-insecure-transport-protocol":true})",
       ""},
      {R"({"endpoints":["https://"],"pubkey":""})", "..."},
      {R"({"endpoints":[],"pubkey":""})", ""},
      {R"({"endpoints":["https://cdn.example/u"]})", "missing field `pubkey` in the updater settings"},
      {R"({"pubkey":"","windows":{"installMode":"loud"}})",
       "unknown variant `loud` for `installMode`, expected one of `basicUi`, `quiet`, `passive`"},
      {R"({"pubkey":"","windows":{"install-mode":"quiet","installer-args":["/D=x"]},"other":1})", ""},
  };
  for (const auto& c : cases) {
    const auto settings = read_settings(Json::parse(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(settings) << c.json << ": " << settings.error();
    } else if (c.error == "...") {
      ASSERT_FALSE(settings) << c.json;
      EXPECT_NE(settings.error(), insecure) << c.json;
    } else {
      EXPECT_EQ(settings, Error(c.error)) << c.json;
    }
  }
  // Picks rows by position: 10 is the kebab-case row and 0 the plain one, so rows inserted above
  // them shift these indexes.
  const auto kebab = read_settings(Json::parse(cases[10].json));
  ASSERT_TRUE(kebab);
  EXPECT_EQ(kebab->windows.install_mode, InstallMode::Quiet);
  EXPECT_EQ(kebab->windows.installer_args, std::vector<std::string>{"/D=x"});
  const auto defaults = read_settings(Json::parse(cases[0].json));
  EXPECT_EQ(defaults->windows.install_mode, InstallMode::Passive);
  EXPECT_FALSE(defaults->dangerous_insecure_transport_protocol);

  const auto launcher = read_settings(launcher_settings_section("https://content.example", "a2V5"));
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->endpoints,
            std::vector<std::string>{"https://content.example/updater/{{target}}/{{current_version}}"});
  EXPECT_EQ(launcher->pubkey, "a2V5");
  // The section can be built from an http origin; it is reading it that refuses the endpoint.
  EXPECT_EQ(read_settings(launcher_settings_section("http://content.example", "")), Error(insecure));
}

}  // namespace
}  // namespace ortavine::updater
