// The instance of a data folder on Linux: an advisory lock on a file in the folder says who holds
// it (the system drops it with the process, however that ends), and a Unix socket beside it takes
// later starts. Neither depends on a session bus.
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_name = "launcher.lock";
constexpr const char* socket_name = "launcher.socket";
constexpr char hand_over = 'h';
constexpr char taken = 'y';
constexpr char not_taken = 'n';
// A later start that connected but sends nothing must not hold up the ones behind it.
constexpr int request_wait_ms = 2000;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The socket's address. sun_path holds about a hundred bytes; a data folder deeper than that is
// reached through this process's own handle on it.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
  Fd folder;  // open while the address is in use

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

Result<SocketAddress> socket_address(const fs::path& data_dir) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string path = (data_dir / socket_name).string();
  if (path.size() >= sizeof out.address.sun_path) {
    out.folder = Fd(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return Error(last_os_error_text());
    path = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + socket_name;
  }
  std::memcpy(out.address.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Waits for one of `fds` to be readable; false when the time ran out or polling failed.
bool wait_readable(pollfd* fds, nfds_t count, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int ready = ::poll(fds, count, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Asks the process that holds the folder to take this start over: its answer, or nullopt when
// nobody answered (not listening yet, or on its way out).
std::optional<bool> ask_running(const SocketAddress& address,
                                std::chrono::steady_clock::time_point deadline) {
  Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return std::nullopt;
  if (::connect(connection.get(), address.get(), address.length) != 0) return std::nullopt;
  if (::send(connection.get(), &hand_over, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
  pollfd answer_ready{connection.get(), POLLIN, 0};
  if (!wait_readable(&answer_ready, 1, deadline)) return std::nullopt;
  char answer = 0;
  if (::recv(connection.get(), &answer, 1, 0) != 1) return std::nullopt;
  return answer == taken;
}

}  // namespace

struct RunningInstance::State {
  Fd lock;
  Fd listener;
  Fd wake_read;
  Fd wake_write;
  SocketAddress address;
  std::thread thread;

  void answer_later_starts(const std::function<bool()>& on_later_start) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      // The folder is the user's own; a start by anyone else is no start of this launcher.
      ucred peer{};
      socklen_t peer_length = sizeof peer;
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 ||
          peer.uid != ::geteuid()) {
        continue;
      }
      pollfd request_ready[2] = {{client.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (!wait_readable(request_ready, 2,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(request_wait_ms))) {
        continue;
      }
      if (request_ready[1].revents != 0) return;
      char request = 0;
      if (::recv(client.get(), &request, 1, 0) != 1 || request != hand_over) continue;
      const char answer = on_later_start() ? taken : not_taken;
      (void)::send(client.get(), &answer, 1, MSG_NOSIGNAL);
    }
  }
};

RunningInstance::RunningInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunningInstance::~RunningInstance() { stop_serving(); }

void RunningInstance::serve(std::function<bool()> on_later_start) {
  if (state_->thread.joinable() || !state_->listener) return;
  state_->thread = std::thread([state = state_.get(), on_later_start = std::move(on_later_start)] {
    state->answer_later_starts(on_later_start);
  });
}

void RunningInstance::stop_serving() {
  if (state_->thread.joinable()) {
    const char wake = 1;
    (void)!::write(state_->wake_write.get(), &wake, 1);
    state_->thread.join();
  }
  if (state_->listener) {
    // Starts waiting in the queue are let go at once; they try again once this process has ended.
    // The lock is still held, so the name is this process's to remove.
    ::unlink(state_->address.address.sun_path);
    state_->listener.reset();
  }
}

Result<std::unique_ptr<RunningInstance>> claim_instance(const fs::path& data_dir,
                                                        std::chrono::milliseconds patience) {
  if (auto made = create_dir_all(data_dir); !made) return Error(made.error());
  auto address = socket_address(data_dir);
  if (!address) return Error(address.error());
  const fs::path lock_path = data_dir / lock_name;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return Error(last_os_error_text());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto state = std::make_unique<RunningInstance::State>();
      state->lock = std::move(lock);
      state->address = std::move(*address);
      // A socket left by a launcher that died; nobody listens on it.
      ::unlink(state->address.address.sun_path);
      state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!state->listener) return Error(last_os_error_text());
      if (::bind(state->listener.get(), state->address.get(), state->address.length) != 0 ||
          ::chmod(state->address.address.sun_path, 0600) != 0 || ::listen(state->listener.get(), 16) != 0) {
        return Error(last_os_error_text());
      }
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC) != 0) return Error(last_os_error_text());
      state->wake_read = Fd(wake[0]);
      state->wake_write = Fd(wake[1]);
      return std::make_unique<RunningInstance>(std::move(state));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return Error(last_os_error_text());
    lock.reset();
    if (auto answer = ask_running(*address, deadline); answer && *answer) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("another launcher holds " + data_dir.string() + " but did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ortavine::platform
