/*
 * Tests the URL parser and the failure texts as plain functions, and HttpClient against a TLS
 * server that runs inside the test process. The client tests share a fixture that supplies the
 * server and options trusting its CA; they register answers on the server, run requests through
 * get, get_streamed or start with wait, then check the result and often the server's own record of
 * requests or handshakes. Time limits in the checks are set below the time-outs that would
 * otherwise end a request, so that the intended mechanism has to be the one that acted. A second
 * fixture replaces the extra CA with a bundle and a folder of roots made for each test.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "scratch_files.hpp"
#include "test_server.hpp"

namespace ortavine::net {
namespace {

using namespace std::chrono_literals;

TEST(ParseUrl, FollowsTheBrowserRules) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Dot segments are resolved even when percent-encoded: in /files/./a/../b/%2e%2E/c/. the first
  // .. removes a, the encoded one removes b, and the final dot leaves a trailing slash after c.
  // Extra .. segments at the root are dropped. An apostrophe is encoded in the query but not in
  // the path, an existing %25 is not encoded again, and a port vanishes only when it is the
  // default of its scheme.
  const Case cases[] = {
      {"https://example.test/files/index.html", "https://example.test/files/index.html"},
      {"https://example.test/files/my file.png", "https://example.test/files/my%20file.png"},
      {"https://example.test/files/dir\\sub\\a.js", "https://example.test/files/dir/sub/a.js"},
      {"https://example.test/files/a?b c#d e", "https://example.test/files/a?b%20c#d%20e"},
      {"https://example.test/files/a#b?c", "https://example.test/files/a#b?c"},
      {"https://example.test/files/\xc3\xbc.txt", "https://example.test/files/%C3%BC.txt"},
      {"https://example.test/files/100%25.txt", "https://example.test/files/100%25.txt"},
      {"https://example.test/files/\"<>`{}", "https://example.test/files/%22%3C%3E%60%7B%7D"},
      {"https://example.test/files/a'b?c'd", "https://example.test/files/a'b?c%27d"},
      {"https://example.test/files/./a/../b/%2e%2E/c/.", "https://example.test/files/c/"},
      {"https://example.test/files/../../../x", "https://example.test/x"},
      {"https://example.test/files/a\tb\nc", "https://example.test/files/abc"},
      {"  https://Example.TEST:443/x  ", "https://example.test/x"},
      {"HTTPS://127.0.0.1:18443", "https://127.0.0.1:18443/"},
      {"https:\\\\127.0.0.1:8443\\a", "https://127.0.0.1:8443/a"},
      {"http://[::1]:80/a", "http://[::1]/a"},
      {"https://example.test/files//a", "https://example.test/files//a"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(*url, c.expected) << c.input;
  }
}

TEST(ParseUrl, RefusesWhatIsNoWebAddress) {
  // Covers a relative path, a scheme other than http and https, a missing or malformed host,
  // credentials, and ports that are out of range or no number.
  for (const char* input : {"", "files/a", "ftp://example.test/a", "https://", "https://exa mple.test/",
                            "https://user:pw@example.test/", "https://example.test:99999/",
                            "https://example.test:x/", "https://[::1/"}) {
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

TEST(ParseUrl, ReadsHostsAsBrowsersDo) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused
  };
  // A last IPv4 part fills all bytes that are left: in 127.1 the 1 stands for three bytes, and
  // 2130706433 alone is 127 * 2^24 + 1. A 0x without digits is 0. In IPv6 the longest run of zeros
  // is compressed, so 1:0:0:2:0:0:0:3 gives 1:0:0:2::3; of two equal runs the first is taken, and
  // a single zero stays. The raw ü name is split into two literals because the c of cher would
  // otherwise be read as part of the hex escape before it.
  const Case cases[] = {
      // IPv4 in all its forms, written as four decimals.
      {"https://127.0.0.1/", "https://127.0.0.1/"},
      {"https://0x7f.0.0.1/", "https://127.0.0.1/"},
      {"https://0177.0.0.01/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://127.1/", "https://127.0.0.1/"},
      {"https://127.0.1/", "https://127.0.0.1/"},
      {"https://0x7F000001:8443/a", "https://127.0.0.1:8443/a"},
      {"https://127.0.0.1./", "https://127.0.0.1/"},
      {"https://0x/", "https://0.0.0.0/"},
      {"https://%31%32%37.0.0.1/", "https://127.0.0.1/"},
      {"https://255.255.255.255/", "https://255.255.255.255/"},
      {"https://256.0.0.1/", nullptr},
      {"https://127.0.0.256/", nullptr},
      {"https://4294967296/", nullptr},
      {"https://1.2.3.4.5/", nullptr},
      {"https://1..2/", nullptr},
      {"https://09.0.0.1/", nullptr},  // 9 is no octal digit
      {"https://0x1g.0.0.1/", nullptr},
      {"https://1.2.3.0x/", "https://1.2.3.0/"},
      // Names that only look numeric stay names; a last part that is a number makes an address.
      {"https://1.2.example/", "https://1.2.example/"},
      {"https://example.1/", nullptr},
      {"https://Ex%41mple.TEST/", "https://example.test/"},
      // IPv6, compressed, lowercase, embedded IPv4 written as hex.
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[2001:db8:0:1:1:1:1:1]/", "https://[2001:db8:0:1:1:1:1:1]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[::ffff:192.0.2.1]/", "https://[::ffff:c000:201]/"},
      {"https://[::]:8443/", "https://[::]:8443/"},
      {"https://[0001:0:0::]/", "https://[1::]/"},
      {"https://[::1:2:3:4:5:6:7:8]/", nullptr},
      {"https://[1:2:3:4:5:6:7]/", nullptr},
      {"https://[1::2::3]/", nullptr},
      {"https://[:1]/", nullptr},
      {"https://[1:]/", nullptr},
      {"https://[12345::]/", nullptr},
      {"https://[::1.2.3]/", nullptr},
      {"https://[::1.2.3.4.5]/", nullptr},
      {"https://[::01.2.3.4]/", nullptr},
      {"https://[::256.2.3.4]/", nullptr},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr},
      {"https://[g::]/", nullptr},
      // International names are refused in either spelling.
      {"https://xn--nxasmq6b.test/", nullptr},
      {"https://a.XN--nxasmq6b/", nullptr},
      {"https://b\xc3\xbc"
       "cher.test/",
       nullptr},
      {"https://b%C3%BCcher.test/", nullptr},
      // An empty user name and password vanish; real ones are refused.
      {"https://@example.test/a", "https://example.test/a"},
      {"https://:@example.test:8443/", "https://example.test:8443/"},
      {"https://user@example.test/", nullptr},
      {"https://:pw@example.test/", nullptr},
      {"https://@@example.test/", nullptr},
      {"https://@/", nullptr},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // A null expectation has to be told apart here, before the comparison below, which would build
    // a string from it.
    if (c.expected == nullptr) {
      EXPECT_FALSE(url) << c.input << " gave " << url.value_or("");
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(*url, c.expected) << c.input;
    }
  }
}

TEST(DescribeFailure, Forms) {
  EXPECT_EQ(describe_failure(kind_request, "https://a.test/m", "refused"),
            "error sending request for url (https://a.test/m): refused");
  // With an empty cause the colon goes as well, so the text ends at the closing bracket of the
  // URL.
  EXPECT_EQ(describe_failure(kind_decode, "https://a.test/m", ""),
            "error decoding response body for url (https://a.test/m)");
  // The class of the status picks the wording: 4xx is called a client error, 5xx a server error.
  EXPECT_EQ(describe_status(404, "https://a.test/x"),
            "HTTP status client error (404 Not Found) for url (https://a.test/x)");
  EXPECT_EQ(describe_status(503, "https://a.test/x"),
            "HTTP status server error (503 Service Unavailable) for url (https://a.test/x)");
}

// GoogleTest builds a new fixture for each test, so every test starts with a fresh server whose
// routes, request log and handshake count owe nothing to the others.
class HttpClientTest : public ::testing::Test {
 protected:
  // Tests that expect a stall pass a short time here, and those where a time-out must not
  // interfere pass a long one. The result is a fresh set of options at each call, to be changed
  // before the client is made.
  ClientOptions options(std::chrono::milliseconds stall = 10s) {
    ClientOptions o;
    o.extra_ca_file = test::ca_file();
    o.connect_timeout = 15s;  // generous: handshakes are slow in sanitizer builds on a busy machine
    o.stall_timeout = stall;
    return o;
  }

  // Starts a request for each URL at once and waits until all have ended, each with 200; returns
  // the bodies in the URLs' order.
  static std::vector<std::string> get_together(HttpClient& client, const std::vector<std::string>& urls) {
    // Sized before any request starts, because the sinks below hold a reference to this vector and
    // write to their own element by index.
    std::vector<std::string> bodies(urls.size());
    std::map<TransferId, std::size_t> index;
    // Transfers may end in any order, so the map leads from the id that start returns back to the
    // position of the URL. The null argument stands where a head handler could go.
    for (std::size_t i = 0; i < urls.size(); ++i) {
      index[client.start(urls[i], nullptr, [&bodies, i](std::span<const std::byte> piece) -> Result<void> {
        bodies[i].append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
      })] = i;
    }
    std::set<std::size_t> ended_ok;
    // One wait may report only some of the transfers, hence the loop until none is running. A
    // failed transfer is noted and skipped, which also leaves ended_ok short of the expected size.
    while (client.running() > 0) {
      for (auto& ended : client.wait()) {
        if (!ended.result) {
          ADD_FAILURE() << ended.result.error().description;
          continue;
        }
        EXPECT_EQ(ended.result->status, 200);
        // Throws for an id that start did not hand out, so a client that gave a transfer a new id
        // on the way would be noticed.
        ended_ok.insert(index.at(ended.id));
      }
    }
    EXPECT_EQ(ended_ok.size(), urls.size());
    return bodies;
  }

  test::TestServer server_;
};

TEST_F(HttpClientTest, GetsTheBodyStatusAndHeadersOverOneConnection) {
  server_.serve("/a", "first", 200, "text/plain");
  server_.serve("/b", "<html>missing</html>", 404, "text/html");
  HttpClient client(options());

  auto a = client.get(server_.origin() + "/a", {{"x-extra", "1"}});
  ASSERT_TRUE(a) << a.error().description;
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(a->head.status, 200);
  EXPECT_EQ(a->head.url, server_.origin() + "/a");
  // The two lookups differ in case from each other and from the usual spelling, so header() must
  // ignore case. The length 5 is that of "first".
  EXPECT_EQ(a->head.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(a->head.header("content-length"), "5");

  // A non-success answer is still an answer; the caller decides what it means.
  auto b = client.get(server_.origin() + "/b");
  ASSERT_TRUE(b) << b.error().description;
  EXPECT_EQ(b->head.status, 404);
  EXPECT_EQ(b->body, "<html>missing</html>");

  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 2u);
  // The client's port identifies its TCP connection: the same port in both entries means that the
  // second request travelled over the first one's connection.
  EXPECT_EQ(log[0].remote_port, log[1].remote_port) << "the connection was not reused";
  for (const auto& request : log) {
    auto accept = request.headers.find("accept");
    ASSERT_NE(accept, request.headers.end());
    EXPECT_EQ(accept->second, "*/*");
  }
  EXPECT_EQ(log[0].headers.count("x-extra"), 1u);
  EXPECT_EQ(log[1].headers.count("x-extra"), 0u) << "headers of one request leaked into the next";
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  // Routes /r0 to /r10 each point to the next and /r11 holds the text, so starting at /r1 takes
  // ten redirects and starting at /r0 takes eleven. Odd steps answer 301 and even ones 307, so
  // both kinds occur in one chain.
  for (int i = 0; i < 11; ++i) {
    server_.on_get("/r" + std::to_string(i), [i](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/r" + std::to_string(i + 1), i % 2 ? 301 : 307);
    });
  }
  server_.serve("/r11", "end");
  HttpClient client(options());

  auto ten = client.get(server_.origin() + "/r1");
  ASSERT_TRUE(ten) << ten.error().description;
  EXPECT_EQ(ten->body, "end");
  EXPECT_EQ(ten->head.url, server_.origin() + "/r11");

  auto eleven = client.get(server_.origin() + "/r0");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, HttpError::Kind::Redirect);
  // The prefix stops before the number of the route, which leaves open which address in the chain
  // the error names.
  EXPECT_TRUE(
      eleven.error().description.starts_with("error following redirect for url (" + server_.origin() + "/r"))
      << eleven.error().description;
}

TEST_F(HttpClientTest, NoResponseIsASendingError) {
  const std::string unreachable = test::unreachable_origin();
  test::SilentListener silent;
  struct Case {
    std::string url;
    ClientOptions options;
  };
  // The three variants each differ from options() in a single setting, so a failure can be put
  // down to that setting.
  ClientOptions no_extra_root = options();
  no_extra_root.extra_ca_file.clear();
  ClientOptions missing_root = options();
  missing_root.extra_ca_file = "/nonexistent/ca.pem";
  ClientOptions impatient = options();
  impatient.connect_timeout = 2s;
  const Case cases[] = {
      {unreachable + "/manifest.json", options()},
      // The server's certificate is signed by a CA that only the extra root vouches for.
      {server_.origin() + "/manifest.json", no_extra_root},
      {server_.origin() + "/manifest.json", missing_root},
      // Accepts the connection, never says a word: the connect time-out covers the TLS handshake.
      {silent.origin() + "/manifest.json", impatient},
  };
  for (const auto& c : cases) {
    HttpClient client(c.options);
    const auto start = std::chrono::steady_clock::now();
    auto response = client.get(c.url);
    ASSERT_FALSE(response) << c.url;
    // The limit lies below the 15 s connect time-out that options() sets, so the silent listener's
    // case passes only if its own 2 s are honoured.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(response.error().kind, HttpError::Kind::Request);
    const std::string prefix = "error sending request for url (" + c.url + "): ";
    EXPECT_TRUE(response.error().description.starts_with(prefix)) << response.error().description;
    // Anything longer than the prefix will do, since the wording of the cause depends on the
    // system and the TLS library.
    EXPECT_GT(response.error().description.size(), prefix.size()) << "no cause given";
  }
  EXPECT_TRUE(server_.requests().empty()) << "a request got through without a trusted certificate";
}

TEST_F(HttpClientTest, BrokenAndStalledBodies) {
  const std::string body(1 << 20, 'x');
  server_.cut_off("/cut", body, 300000);
  server_.never_answer("/silent");
  // Announces 1000 bytes but delivers 10. The provider is called first with offset 0 and then with
  // offset 10, where it sleeps for 2.5 s, well past the client's stall time of 1 s, before giving
  // up.
  server_.on_get("/stalls", [](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1000, "text/plain",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("0123456789", 10);
                                    std::this_thread::sleep_for(2500ms);
                                    return false;
                                  });
  });
  HttpClient client(options(1s));

  auto cut = client.get(server_.origin() + "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpError::Kind::Body);
  EXPECT_TRUE(cut.error().description.starts_with("request or response body error for url (" +
                                                  server_.origin() + "/cut): "))
      << cut.error().description;

  const auto start = std::chrono::steady_clock::now();
  auto silent = client.get(server_.origin() + "/silent");
  ASSERT_FALSE(silent);
  // No head has arrived when this request stalls, so it counts as a failure to send. The /stalls
  // request runs into the same time limit after its head and is therefore a Body error.
  EXPECT_EQ(silent.error().kind, HttpError::Kind::Request);
  EXPECT_TRUE(silent.error().description.starts_with("error sending request for url (" + server_.origin() +
                                                     "/silent)"))
      << silent.error().description;

  auto stalls = client.get(server_.origin() + "/stalls");
  ASSERT_FALSE(stalls);
  EXPECT_EQ(stalls.error().kind, HttpError::Kind::Body) << stalls.error().description;
  // The clock has been running since before /silent, so both stalls together must fit in 8 s. That
  // is less than the fixture's default stall time of 10 s for even one of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "the stall time-out did not end the requests";

  // The client is still usable after failures.
  server_.serve("/ok", "fine");
  auto ok = client.get(server_.origin() + "/ok");
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(HttpClientTest, StreamingStopsWhereTheCallerSays) {
  // At 3 MiB the body is far too large to arrive in one piece, which the count of pieces relies
  // on, and it leaves room to refuse it part-way.
  const std::string body(3 << 20, 'y');
  server_.serve("/big", body);
  server_.serve("/empty", "");
  HttpClient client(options());

  // Every byte arrives, in pieces, in order.
  std::string received;
  std::size_t pieces = 0;
  long status = 0;
  auto all = client.get_streamed(
      server_.origin() + "/big",
      [&](const ResponseHead& head) -> Result<void> {
        status = head.status;
        // Checks the order of the two handlers: the head must be delivered before the sink has
        // received anything.
        EXPECT_TRUE(received.empty()) << "head after body";
        return {};
      },
      [&](std::span<const std::byte> piece) -> Result<void> {
        received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        ++pieces;
        return {};
      });
  ASSERT_TRUE(all) << all.error().description;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, body);
  EXPECT_GT(pieces, 1u);

  // Refused at the head: the sink sees nothing, and the caller's text comes back unchanged.
  bool sink_called = false;
  auto refused = client.get_streamed(
      server_.origin() + "/big", [](const ResponseHead&) -> Result<void> { return Error("not wanted"); },
      [&](std::span<const std::byte>) -> Result<void> {
        sink_called = true;
        return {};
      });
  ASSERT_FALSE(refused);
  // A refusal by either handler is reported as Aborted with just the handler's text, without the
  // URL and prefix that the client puts around its own failures.
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Aborted);
  EXPECT_EQ(refused.error().description, "not wanted");
  EXPECT_FALSE(sink_called);

  // The head handler runs for an empty body too.
  bool head_seen = false;
  auto empty = client.get_streamed(
      server_.origin() + "/empty",
      [&](const ResponseHead&) -> Result<void> {
        head_seen = true;
        return {};
      },
      [](std::span<const std::byte>) -> Result<void> { return {}; });
  ASSERT_TRUE(empty) << empty.error().description;
  EXPECT_TRUE(head_seen);

  // Refused by the sink part-way.
  std::size_t taken = 0;
  auto stopped = client.get_streamed(
      server_.origin() + "/big", [](const ResponseHead&) -> Result<void> { return {}; },
      [&](std::span<const std::byte> piece) -> Result<void> {
        // The piece being refused is counted too. As the body is over 3,000,000 bytes, the total
        // must pass 100,000 before the end, however it is divided.
        taken += piece.size();
        if (taken > 100000) return Error("disk full");
        return {};
      });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::Aborted);
  EXPECT_EQ(stopped.error().description, "disk full");
}

// Whatever the request is waiting for, a cancel ends it at once, long before any time-out would.
TEST_F(HttpClientTest, CancelEndsARequestAtOnceWhereverItWaits) {
  test::SilentListener silent;  // accepts the connection, never finishes the handshake
  server_.never_answer("/silent");
  // Shared with the handler, which the server may still run after this test's body has returned.
  const auto release = std::make_shared<std::atomic<bool>>(false);
  // Promises 1 MiB, sends 4096 bytes and then holds the connection open. It looks at the flag
  // every 10 ms and gives up by itself after 2000 rounds, about 20 s, so the server's thread ends
  // even if the test returns early and the flag is not set.
  server_.on_get("/half", [release](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(1 << 20, "application/octet-stream",
                                  [release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write(std::string(4096, 'h').data(), 4096);
                                    for (int i = 0; i < 2000 && !*release; ++i)
                                      std::this_thread::sleep_for(10ms);
                                    return false;
                                  });
  });
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"connecting", silent.origin() + "/manifest.json"},
      {"waiting for the answer", server_.origin() + "/silent"},
      {"part-way through the body", server_.origin() + "/half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both time-outs are 60 s, so a request that ends within seconds of the cancel cannot have
    // been ended by them. Options, signal and client are made anew in each round because a client
    // that has been cancelled stays so.
    ClientOptions patient = options(60s);
    patient.connect_timeout = 60s;
    HttpClient client(patient);
    // Going through string_view compares the characters; with two plain pointers == would compare
    // addresses. The text must match the last row's name, or the thread below would not wait for
    // the first bytes.
    const bool mid_body = std::string_view(c.name) == "part-way through the body";
    std::atomic<std::size_t> received = 0;
    // Written by the cancelling thread and read by the test's thread, as is the byte count the
    // other way round, hence the atomics.
    std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
    // The thread gets its own copy of the signal and everything else by reference, so the
    // variables it uses are declared before it. Its wait for the first bytes is limited to 3000
    // rounds of 10 ms, about 30 s, and then it cancels anyway.
    std::jthread canceller([&, signal = patient.cancel] {
      // Mid-body means after the first bytes are in, however long they take to come.
      std::this_thread::sleep_for(400ms);
      for (int i = 0; mid_body && received == 0 && i < 3000; ++i) std::this_thread::sleep_for(10ms);
      // Taken before the call to cancel, so that the end of the request cannot come out earlier
      // than this moment unless something else ended it. The check on ended_at below depends on
      // that order.
      cancelled_at = std::chrono::steady_clock::now();
      signal.cancel();
    });
    auto response =
        client.get_streamed(c.url, nullptr, [&](std::span<const std::byte> piece) -> Result<void> {
          received += piece.size();
          return {};
        });
    const auto ended_at = std::chrono::steady_clock::now();
    // Joined before cancelled_at is read: had the request failed early, the thread might not have
    // stored the time yet.
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::Cancelled) << response.error().description;
    EXPECT_EQ(response.error().description, "request cancelled for url (" + c.url + ")");
    EXPECT_GE(ended_at, cancelled_at.load());
    // Far below the time-outs; generous for a sanitizer build on a busy machine.
    EXPECT_LT(ended_at - cancelled_at.load(), 5s) << "the cancel did not interrupt the wait";
    if (mid_body) {
      // The server writes exactly 4096 bytes before it holds back, so the sink must have received
      // all of them and nothing more.
      EXPECT_EQ(received, 4096u);
    }
  }
  *release = true;
}

TEST_F(HttpClientTest, ACancelledClientSendsNothing) {
  server_.serve("/a", "a");
  ClientOptions o = options();
  // The test keeps its own options and cancels through them later. The client made from them must
  // react, so the signal in both has to be the same one.
  HttpClient client(o);
  ASSERT_TRUE(client.get(server_.origin() + "/a"));
  o.cancel.cancel();
  const auto start = std::chrono::steady_clock::now();
  auto after = client.get(server_.origin() + "/a");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, HttpError::Kind::Cancelled);
  // Started after the cancel, several at once: every one ends, none is sent.
  for (int i = 0; i < 3; ++i)
    client.start(server_.origin() + "/a", nullptr, [](auto) -> Result<void> { return {}; });
  // A single call has to report all three, since none of them has anything left to wait for.
  const auto ended = client.wait();
  EXPECT_EQ(ended.size(), 3u);
  for (const auto& e : ended) {
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().kind, HttpError::Kind::Cancelled);
  }
  EXPECT_EQ(client.running(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The one entry is the request made before the cancel; those that came after must not have
  // reached the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Several requests in flight at once, each ending with its own result; a cancel ends all that are
// still waiting, and an aborted one is never reported.
TEST_F(HttpClientTest, SeveralRequestsAtOnce) {
  // Each answer waits until all four requests have arrived: only requests in flight together pass.
  std::mutex mutex;
  // Each handler counts itself in and wakes the others, then waits for the count to reach 4. If
  // requests ran one after another, the first would wait out its 20 s alone and not be counted in
  // met.
  std::condition_variable all_in;
  int arrived = 0;
  std::atomic<int> met = 0;
  for (int i = 0; i < 4; ++i) {
    server_.on_get("/together" + std::to_string(i),
                   [&, i](const httplib::Request&, httplib::Response& response) {
                     std::unique_lock lock(mutex);
                     ++arrived;
                     all_in.notify_all();
                     if (all_in.wait_for(lock, 20s, [&] { return arrived == 4; })) ++met;
                     response.set_content("body " + std::to_string(i), "text/plain");
                   });
  }
  server_.never_answer("/never");
  ClientOptions o = options();
  HttpClient client(o);
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(server_.origin() + "/together" + std::to_string(i));
  const auto bodies = get_together(client, urls);
  EXPECT_EQ(met, 4) << "the requests did not run at the same time";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i], "body " + std::to_string(i));

  const TransferId a =
      client.start(server_.origin() + "/never", nullptr, [](auto) -> Result<void> { return {}; });
  const TransferId b =
      client.start(server_.origin() + "/never", nullptr, [](auto) -> Result<void> { return {}; });
  // Both transfers are waiting for an answer that does not come. The first is dropped here, so the
  // wait below must skip it and return only b, once the thread has cancelled.
  client.abort(a);
  std::jthread canceller([signal = o.cancel] {
    std::this_thread::sleep_for(300ms);
    signal.cancel();
  });
  const auto ended = client.wait();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].id, b);
  EXPECT_EQ(ended[0].result.error().kind, HttpError::Kind::Cancelled);
}

TEST_F(HttpClientTest, TellsHowLongEachAnswerTookToBegin) {
  server_.serve("/quick", "at once", 200, "text/plain");
  // The handler sleeps before it produces any part of the answer, so the full 300 ms fall before
  // the answer begins and not into its body.
  server_.on_get("/slow", [](const httplib::Request&, httplib::Response& response) {
    std::this_thread::sleep_for(300ms);
    response.set_content("late", "text/plain");
  });
  server_.never_answer("/never");
  ClientOptions o = options();
  HttpClient client(o);
  std::map<TransferId, std::string> names;
  for (const char* name : {"/quick", "/slow", "/never"}) {
    names[client.start(server_.origin() + name, nullptr, [](auto) -> Result<void> { return {}; })] = name;
  }
  std::map<std::string, std::chrono::microseconds> waited;
  // Stops at two because /never is the third: waiting for that as well would last until it
  // stalled. It stays in flight and is ended by the cancel further down.
  while (waited.size() < 2) {
    for (auto& ended : client.wait()) {
      EXPECT_TRUE(ended.result) << names[ended.id];
      waited[names[ended.id]] = ended.answered_after;
    }
  }
  EXPECT_GT(waited["/quick"].count(), 0);
  // All three requests started together, so a time measured for the whole group instead of for
  // each transfer would show up here as 300 ms or more.
  EXPECT_LT(waited["/quick"], 300ms);
  EXPECT_GE(waited["/slow"], 300ms);
  // A request that got no answer has no such time.
  o.cancel.cancel();
  const auto ended = client.wait();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(names[ended[0].id], "/never");
  EXPECT_EQ(ended[0].answered_after.count(), 0);
}

// The public roots kept the way the system keeps them, a bundle file and a folder of certificates
// under their hashed names, here made with the test CA in one, the other or neither.
class SystemRootsTest : public HttpClientTest {
 protected:
  // The name under which OpenSSL looks the (first) certificate of `pem` up in a folder.
  static std::string hashed_name(const std::filesystem::path& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.string().c_str(), "r"), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!certificate) return "unreadable";
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
  }

  // A self-signed certificate that vouches for nothing the server shows (not the server's own:
  // libcurl lets a trusted leaf stand for its chain).
  static void write_unrelated_certificate(const std::filesystem::path& pem) {
    // Each OpenSSL object is held by a unique_ptr with its matching free function, so an assertion
    // that returns early releases what has been made so far.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    ASSERT_TRUE(key && certificate);
    // X.509 versions are stored as one less than their name, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // Offsets are in seconds from now: the certificate is valid for one hour.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    // Points to the name inside the certificate, so entries added to it take effect directly and
    // it must not be freed separately. Using the same name as issuer is what makes the certificate
    // self-issued.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Unrelated Test Root"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // Signing comes after all fields are set, because the signature covers them as they are at
    // this moment. X509_sign returns the size of the signature, or 0 when it fails.
    ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.string().c_str(), "w"), &BIO_free);
    ASSERT_TRUE(bio && PEM_write_bio_X509(bio.get(), certificate.get()));
  }

  void SetUp() override {
    std::filesystem::create_directories(dir_);
    write_unrelated_certificate(other_);
  }

  // Clears the extra root that options() sets. That root is the server's own CA, and with it in
  // place every case would be trusted whatever the bundle and the folder held.
  ClientOptions trusting(SystemRoots roots) {
    ClientOptions o = options();
    o.extra_ca_file.clear();
    o.system_roots = std::move(roots);
    return o;
  }

  const std::filesystem::path ca_ = test::ca_file();
  // Declared before other_, whose initial value is built from it; members are initialised in the
  // order of their declaration.
  const std::filesystem::path dir_ = test::scratch_dir("roots");
  const std::filesystem::path other_ = dir_ / "unrelated.pem";
};

// The bundle is left unread while the folder holds the issuer; a folder that falls short costs one
// refused handshake, after which the client trusts the bundle too; a folder without hashed names is
// no folder to go by.
TEST_F(SystemRootsTest, TheBundleIsReadOnlyWhereTheFolderFallsShort) {
  // Each answer closes its connection, so that each request shows its own handshakes.
  server_.on_get("/roots", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Connection", "close");
    response.set_content("trusted", "text/plain");
  });
  struct Case {
    const char* name;
    std::vector<std::pair<std::filesystem::path, std::string>> folder;  // a file and its name there
    std::string bundle;                                                 // the bundle's bytes
    bool trusted;
    std::size_t handshakes;  // for two requests, one after the other
  };
  const std::string ca = test::read_file(ca_);
  const std::string other = test::read_file(other_);
  // Every request opens a new connection, so two requests need at least two handshakes. Where the
  // folder has hashed names but not the CA, the first request costs one more, the refused one,
  // giving 1 + 1 + 1 = 3. The count stays at 3 when nothing vouches for the server, because the
  // second request already uses both sources and is not tried again. In the first row the bundle
  // is no certificate at all, so the folder alone must supply the issuer.
  const Case cases[] = {
      {"the folder holds the CA, the bundle is no bundle",
       {{ca_, hashed_name(ca_)}},
       "not a certificate\n",
       true,
       2},
      {"the folder lacks the CA, the bundle holds it", {{other_, hashed_name(other_)}}, ca, true, 3},
      {"the folder has no hashed names", {{ca_, "ca.pem"}}, ca, true, 2},
      {"no folder", {}, ca, true, 2},
      {"neither holds the CA", {{other_, hashed_name(other_)}}, other, false, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and bundle carry the number of the case, which moves on only with the bundle's name.
    // Fresh names matter because copy_file throws when its target already exists.
    const auto folder = dir_ / ("folder" + std::to_string(n));
    const auto bundle = dir_ / ("bundle" + std::to_string(n++) + ".pem");
    std::filesystem::create_directories(folder);
    for (const auto& [file, name] : c.folder) std::filesystem::copy_file(file, folder / name);
    test::write_file(bundle, c.bundle);
    // A new client for each case, since a client that has turned to the bundle keeps trusting it.
    // An empty folder name stands for having no folder.
    HttpClient client(trusting({bundle.string(), c.folder.empty() ? std::string() : folder.string()}));
    // The server counts over the whole test, so each case compares with the count at its own
    // start.
    const std::size_t before = server_.handshakes();
    for (int request = 0; request < 2; ++request) {
      auto response = client.get(server_.origin() + "/roots");
      if (c.trusted) {
        ASSERT_TRUE(response) << response.error().description;
        EXPECT_EQ(response->body, "trusted");
      } else {
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpError::Kind::Request);
        const std::string prefix =
            "error sending request for url (" + server_.origin() + "/roots): SSL certificate problem";
        EXPECT_TRUE(response.error().description.starts_with(prefix)) << response.error().description;
      }
    }
    EXPECT_EQ(server_.handshakes() - before, c.handshakes);
  }
}

// Requests in flight together when the folder turns out to fall short all start over with the
// bundle, each with its own answer.
TEST_F(SystemRootsTest, RequestsInFlightWhenTheFolderFallsShortAllGoOn) {
  std::filesystem::create_directories(dir_ / "folder");
  // The hashed name makes this a folder the client will go by, and the certificate in it does not
  // vouch for the server, so the first handshakes are bound to fail.
  std::filesystem::copy_file(other_, dir_ / "folder" / hashed_name(other_));
  test::write_file(dir_ / "bundle.pem", test::read_file(ca_));
  constexpr int count = 6;
  for (int i = 0; i < count; ++i) server_.serve("/n" + std::to_string(i), "body " + std::to_string(i));
  HttpClient client(trusting({(dir_ / "bundle.pem").string(), (dir_ / "folder").string()}));
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) urls.push_back(server_.origin() + "/n" + std::to_string(i));
  // The restart has to be invisible from here: each transfer keeps its id, ends once with 200, and
  // its sink receives the body a single time, or the texts compared below would not match.
  const auto bodies = get_together(client, urls);
  for (int i = 0; i < count; ++i) EXPECT_EQ(bodies[i], "body " + std::to_string(i));
  // A refused handshake carries no HTTP request, so starting over must not raise the count above
  // one request for each URL.
  EXPECT_EQ(server_.requests().size(), static_cast<std::size_t>(count)) << "a request was sent twice";
}

}  // namespace
}  // namespace ortavine::net
