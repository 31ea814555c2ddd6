// An HTTPS server inside the test process, on loopback, with the test build's throwaway CA and
// server certificate; plus the misbehaving peers (silent, cut off, absent) that tests need.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ortavine::test {

// The folder with the throwaway keys of this build (ca.pem, server.pem, minisign.key, ...).
std::filesystem::path pki_dir();
// The CA that signed the server certificate: give it to the client under test as its extra root.
std::string ca_file();

// One request as the server saw it, logged before its handler runs.
struct LoggedRequest {
  std::string method;
  std::string target;   // as sent on the request line, still percent-encoded
  std::string path;     // decoded, without the query
  int remote_port = 0;  // the same port for two requests means the connection was reused
  httplib::Headers headers;
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Listens on 127.0.0.1 at `port` (0: a free port chosen by the system) until destroyed.
  explicit TestServer(int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>", no trailing "/".
  std::string origin() const;

  // Routes match the decoded path exactly and may be changed while the server runs; a later route
  // for the same path replaces the earlier one. Unrouted paths get 404 with a small HTML page.
  void on_get(const std::string& path, Handler handler);
  void remove(const std::string& path);

  // Answers `path` with these bytes and this status.
  void serve(const std::string& path, std::string body, int status = 200,
             std::string content_type = "application/octet-stream");

  // Answers every path below `url_prefix` (e.g. "/files/") with the file of that name under `dir`,
  // read in chunks, so large files cost no memory. Missing files get 404.
  void serve_folder(const std::string& url_prefix, const std::filesystem::path& dir);

  // Announces the whole length of `body` but sends only its first `sent` bytes, then drops the
  // connection.
  void cut_off(const std::string& path, std::string body, std::size_t sent);

  // Reads the request and never answers, until the server is destroyed.
  void never_answer(const std::string& path);

  // Closes the listening socket at once: the request being handled still gets its answer, but the
  // server takes no new connection and ends kept-alive ones after their current request. May be
  // called from a handler, to make the server vanish mid-way through a client's work.
  void stop_listening();

  // The TLS handshakes clients began with the server (hellos received), refused ones included.
  std::size_t handshakes() const { return handshakes_.load(); }

  std::vector<LoggedRequest> requests() const;
  // Only the requests for this decoded path.
  std::vector<LoggedRequest> requests_for(const std::string& path) const;
  void clear_requests();

 private:
  void dispatch(const httplib::Request& request, httplib::Response& response);

  std::atomic<std::size_t> handshakes_{0};  // before the server, whose handshakes count it
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<std::pair<std::string, std::filesystem::path>> folders_;
  std::vector<LoggedRequest> log_;

  std::mutex hang_mutex_;
  std::condition_variable hang_done_;
  bool stopping_ = false;
};

// A plain-HTTP server on loopback that answers every GET with `body`: the place a redirect from
// https must never lead a client to. It counts the requests that reached it.
class PlainServer {
 public:
  explicit PlainServer(std::string body);
  ~PlainServer();
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // "http://127.0.0.1:<port>", no trailing "/".
  std::string origin() const;
  std::size_t requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

// A TCP port on loopback that completes the connection (the kernel does) but never reads, writes
// or accepts: a TLS handshake with it never ends.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string origin() const;

 private:
  std::intptr_t socket_ = -1;  // a SOCKET on Windows
  int port_ = 0;
};

// An https origin on loopback where nothing listens (a port that was free a moment ago).
std::string unreachable_origin();

}  // namespace ortavine::test
