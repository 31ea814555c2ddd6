// The one HTTPS client of the launcher (libcurl): GET requests with bodies read whole or streamed,
// one at a time or several at once, connections reused per client, time-outs, cancellation, and
// the failure descriptions shown to the player.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace ortavine::net {

// The kind texts that begin a failure description.
inline constexpr std::string_view kind_request = "error sending request";
inline constexpr std::string_view kind_redirect = "error following redirect";
inline constexpr std::string_view kind_body = "request or response body error";
inline constexpr std::string_view kind_decode = "error decoding response body";
inline constexpr std::string_view kind_cancelled = "request cancelled";

// The one way to write a client failure: "<kind> for url (<url>): <cause>". The url part is left out
// when `url` is empty, the cause part when `cause` is empty.
std::string describe_failure(std::string_view kind, std::string_view url, std::string_view cause);

// The standard reason phrase of an HTTP status code ("Not Found"), empty for a code without one.
std::string_view reason_phrase(long status);

// "HTTP status client error (404 Not Found) for url (<url>)" and its server-error and other forms.
std::string describe_status(long status, std::string_view url);

// Where the system keeps the roots it trusts: a bundle file of PEM certificates, and a folder of the
// same certificates under OpenSSL's hashed names ("<subject hash>.<n>"). Either may be empty.
struct SystemRoots {
  std::string bundle;
  std::string folder;
};

struct ClientOptions {
  // An extra trusted root (PEM) beside the public ones; empty for none.
  std::string extra_ca_file;
  // The public roots; unset: where this platform's libcurl looks for them by default.
  std::optional<SystemRoots> system_roots;
  // Covers the TCP connection and the TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A request that receives no byte for this long ends with an error (waiting for the answer counts).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  // A limit on each whole request, answer and body included; zero for none.
  std::chrono::milliseconds total_timeout{0};
  // Every request goes through this proxy (a URL); empty: libcurl's default, which reads the
  // usual proxy variables of the environment.
  std::string proxy;
  // Once set, every request of the client ends at once with a `Cancelled` error.
  CancelSignal cancel;
};

using Header = std::pair<std::string, std::string>;

struct ResponseHead {
  long status = 0;
  std::string url;              // the address that answered, after redirects
  std::vector<Header> headers;  // of that answer, names as the server wrote them

  // The first header of this name (letter case aside).
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// Where a request failed. `Request` and `Redirect`: no response arrived. `Body`: the response began
// but its body broke off. `Aborted`: a callback of the caller refused to go on; `description` is
// then the caller's own text, unchanged. `Cancelled`: the client's cancel signal was set.
struct HttpError {
  enum class Kind { Request, Redirect, Body, Aborted, Cancelled };
  Kind kind;
  std::string description;
  // The request ended because nothing arrived for the stall time-out (or the total limit ran out),
  // rather than because the peer closed or reset the connection.
  bool timed_out = false;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Called once the head of the final response is in; an error stops the request before any body byte
// reaches the sink.
using HeadHandler = std::function<Result<void>(const ResponseHead&)>;
// Called for each piece of the body, in order; an error stops the request.
using BodySink = std::function<Result<void>(std::span<const std::byte>)>;

using TransferId = std::uint64_t;

// A request of several in flight that has ended, with what get_streamed would have returned.
struct FinishedTransfer {
  TransferId id;
  HttpResult<ResponseHead> result;
  // From the request going out to the first byte of its answer: the round trip and the server's
  // time. Zero when no answer came.
  std::chrono::microseconds answered_after{0};
};

// Every request of a client shares one connection pool: an open connection to the server is reused
// for the client's whole life, and requests in flight at once share one HTTP/2 connection when the
// server offers it (a few HTTP/1.1 connections otherwise). Not for use by two threads at once,
// except for the cancel signal, which any thread may set.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET with "accept: */*" and `headers`, following up to 10 redirects; the body read whole.
  HttpResult<Response> get(std::string_view url, const std::vector<Header>& headers = {});

  // The same, with the body handed to `sink` piece by piece as it arrives.
  HttpResult<ResponseHead> get_streamed(std::string_view url, const HeadHandler& on_head,
                                        const BodySink& sink, const std::vector<Header>& headers = {});

  // Starts a streamed GET that runs, beside the others started, while wait() runs. The callbacks
  // are called from wait(), on its thread.
  TransferId start(std::string_view url, HeadHandler on_head, BodySink sink,
                   std::vector<Header> headers = {});

  // Runs the started requests until at least one has ended, and returns those that have. Returns
  // nothing at once when none is running.
  std::vector<FinishedTransfer> wait();

  // Makes the wait() under way (or else the next) return soon, with what has ended by then, which
  // may be nothing: for work on other threads whose end the caller waits for beside the requests.
  // Any thread may call it.
  void wake();

  // Ends a started request without a result (it is not returned by wait()).
  void abort(TransferId id);

  // How many started requests have not yet been returned by wait().
  std::size_t running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether a request of any client was given up (cancelled, aborted, timed out) before its name
// look-up had answered. libcurl's resolver is a thread of its own here, and a request given up then
// leaves it to finish the look-up unjoined; a process that ends must then end without its exit
// handlers, which would run beside that thread.
bool lookups_may_still_run();

}  // namespace ortavine::net
