#include "test_server.hpp"

#ifdef _WIN32
#include <winsock2.h>  // httplib.h has started Winsock
using socklen_t = int;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace ortavine::test {

namespace fs = std::filesystem;

namespace {

std::intptr_t open_socket() {
  const auto made = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef _WIN32
  return made == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(made);
#else
  return made;
#endif
}

void close_socket(std::intptr_t socket) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(socket));
#else
  ::close(static_cast<int>(socket));
#endif
}

// On Windows the accept loop asks whether a connection waits for this long at a time (elsewhere it
// blocks in accept). Left at zero the loop spins, a core taken from the program under test, and
// under wine each of its polls is a round trip to the wine server.
void wait_between_accepts(httplib::Server& server) {
#ifdef _WIN32
  server.set_idle_interval(0, 50000);
#else
  (void)server;
#endif
}

}  // namespace

fs::path pki_dir() { return fs::path(ORTAVINE_TEST_PKI_DIR); }

std::string ca_file() { return (pki_dir() / "ca.pem").string(); }

TestServer::TestServer(int port) {
  const std::string certificate = (pki_dir() / "server.pem").string();
  const std::string key = (pki_dir() / "server.key").string();
  server_ = std::make_unique<httplib::SSLServer>(certificate.c_str(), key.c_str());
  if (!server_->is_valid())
    throw std::runtime_error("test server: bad certificate or key in " + pki_dir().string());
  SSL_CTX_set_client_hello_cb(
      server_->ssl_context(),
      [](SSL*, int*, void* count) {
        ++*static_cast<std::atomic<std::size_t>*>(count);
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      &handshakes_);
  // Clients under test reuse one connection for many requests.
  server_->set_keep_alive_max_count(100000);
  // A kept-alive connection holds one of the server's threads while it waits for the next request,
  // and clients under test keep several open at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // A client under a sanitizer on a busy machine may not get a core for seconds: the default five
  // seconds for a TLS handshake or a write would end connections that tests mean to keep.
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  wait_between_accepts(*server_);
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    dispatch(request, response);
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (port_ <= 0)
    throw std::runtime_error("test server: could not listen on 127.0.0.1:" + std::to_string(port));
  // The socket already listens, so requests made before the loop starts wait in the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the loop runs: a server destroyed at once would then never stop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(hang_mutex_);
    stopping_ = true;
  }
  hang_done_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

PlainServer::PlainServer(std::string body) : server_(std::make_unique<httplib::Server>()) {
  wait_between_accepts(*server_);
  server_->Get(".*", [this, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
    ++requests_;
    response.set_content(body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("plain test server: could not listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PlainServer::~PlainServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string PlainServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string TestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestServer::on_get(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void TestServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  routes_.erase(path);
}

void TestServer::serve(const std::string& path, std::string body, int status, std::string content_type) {
  on_get(path, [body = std::move(body), status, content_type = std::move(content_type)](
                   const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content(body, content_type);
  });
}

void TestServer::serve_folder(const std::string& url_prefix, const fs::path& dir) {
  std::lock_guard lock(mutex_);
  folders_.emplace_back(url_prefix, dir);
}

void TestServer::cut_off(const std::string& path, std::string body, std::size_t sent) {
  on_get(path, [body = std::move(body), sent](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(
        body.size(), "application/octet-stream",
        [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= sent) return false;  // drops the connection
          const std::size_t n = std::min(length, sent - offset);
          sink.write(body.data() + offset, n);
          return true;
        });
  });
}

void TestServer::never_answer(const std::string& path) {
  on_get(path, [this](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(hang_mutex_);
    hang_done_.wait(lock, [this] { return stopping_; });
    response.status = 503;
  });
}

void TestServer::stop_listening() { server_->stop(); }

std::vector<LoggedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<LoggedRequest> TestServer::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> matching;
  for (const auto& request : log_) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void TestServer::dispatch(const httplib::Request& request, httplib::Response& response) {
  Handler handler;
  fs::path file;
  {
    std::lock_guard lock(mutex_);
    log_.push_back({request.method, request.target, request.path, request.remote_port, request.headers});
    if (auto route = routes_.find(request.path); route != routes_.end()) {
      handler = route->second;
    } else {
      for (const auto& [prefix, dir] : folders_) {
        if (request.path.starts_with(prefix)) {
          const fs::path relative = fs::path(request.path.substr(prefix.size())).lexically_normal();
          if (!relative.empty() && *relative.begin() != "..") file = dir / relative;
          break;
        }
      }
    }
  }
  if (handler) return handler(request, response);

  std::error_code error;
  if (!file.empty() && fs::is_regular_file(file, error)) {
    const auto size = fs::file_size(file, error);
    // The library takes no provider for an empty body (its debug builds assert on one).
    if (size == 0) return response.set_content("", "application/octet-stream");
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    response.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    std::vector<char> buffer(std::min<std::size_t>(length, 256 * 1024));
                                    stream->seekg(static_cast<std::streamoff>(offset));
                                    stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                    const auto got = static_cast<std::size_t>(stream->gcount());
                                    if (got == 0) return false;
                                    sink.write(buffer.data(), got);
                                    return true;
                                  });
    return;
  }
  response.status = 404;
  response.set_content("<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html");
}

SilentListener::SilentListener() {
  socket_ = open_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_, 16) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("silent listener: could not listen on loopback");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (socket_ >= 0) close_socket(socket_);
}

std::string SilentListener::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string unreachable_origin() {
  const std::intptr_t probe = open_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close_socket(probe);  // never listened on, and now free again: connections are refused
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace ortavine::test
