// The instance of a data folder on Windows: a named mutex of the session says who holds it (the
// system drops it with the process, however that ends), and a named pipe takes later starts.
#include "platform/single_instance.hpp"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/folders.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace ortavine::platform {

namespace fs = std::filesystem;

namespace {

constexpr char hand_over = 'h';
constexpr char taken = 'y';
constexpr char not_taken = 'n';
// A later start that connected but sends nothing must not hold up the ones behind it.
constexpr auto request_wait = std::chrono::milliseconds(2000);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// One name per data folder. Windows names a folder without regard to letter case, so the path is
// upper-cased first; the hash keeps the name short and free of "\".
std::wstring object_name(const fs::path& data_dir) {
  std::wstring path = fs::absolute(data_dir).lexically_normal().wstring();
  ::CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : path) {
    hash ^= static_cast<std::uint16_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t text[17];
  std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"ortavine-launcher-" + std::wstring(text);
}

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// Reads or writes one byte on an overlapped pipe handle before `deadline`; false when it failed,
// the time ran out or `stop` was set.
bool transfer_byte(HANDLE pipe, bool write, char& byte, std::chrono::steady_clock::time_point deadline,
                   HANDLE stop = nullptr) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL started = write ? ::WriteFile(pipe, &byte, 1, nullptr, &overlapped)
                             : ::ReadFile(pipe, &byte, 1, nullptr, &overlapped);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  const HANDLE waits[2] = {event.get(), stop};
  const DWORD waited =
      ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, milliseconds_until(deadline));
  DWORD done = 0;
  if (waited != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &overlapped, &done, FALSE) && done == 1;
}

// Asks the process that holds the folder to take this start over: its answer, or nullopt when
// nobody answered (not listening yet, busy with another start, or on its way out).
std::optional<bool> ask_running(const std::wstring& pipe_name,
                                std::chrono::steady_clock::time_point deadline) {
  Handle pipe(::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr));
  if (!pipe) return std::nullopt;
  char request = hand_over;
  if (!transfer_byte(pipe.get(), true, request, deadline)) return std::nullopt;
  char answer = 0;
  if (!transfer_byte(pipe.get(), false, answer, deadline)) return std::nullopt;
  return answer == taken;
}

}  // namespace

struct RunningInstance::State {
  Handle mutex;
  Handle pipe;
  Handle stop;
  std::thread thread;

  void answer_later_starts(const std::function<bool()>& on_later_start) {
    for (;;) {
      if (::WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
      Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event) return;
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      bool connected = ::ConnectNamedPipe(pipe.get(), &overlapped) != FALSE;
      const DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
      if (error == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (error == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {event.get(), stop.get()};
        const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        DWORD done = 0;
        if (waited != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe.get(), &overlapped);
          ::GetOverlappedResult(pipe.get(), &overlapped, &done, TRUE);
          return;
        }
        connected = ::GetOverlappedResult(pipe.get(), &overlapped, &done, FALSE) != FALSE;
      }
      if (connected) {
        char request = 0;
        if (transfer_byte(pipe.get(), false, request, std::chrono::steady_clock::now() + request_wait,
                          stop.get()) &&
            request == hand_over) {
          char answer = on_later_start() ? taken : not_taken;
          if (transfer_byte(pipe.get(), true, answer, std::chrono::steady_clock::now() + request_wait,
                            stop.get())) {
            // Disconnecting drops what the other side hasn't read yet: wait for it to hang up.
            char ignored = 0;
            (void)transfer_byte(pipe.get(), false, ignored, std::chrono::steady_clock::now() + request_wait,
                                stop.get());
          }
        }
      } else {
        ::Sleep(10);
      }
      ::DisconnectNamedPipe(pipe.get());
    }
  }
};

RunningInstance::RunningInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

RunningInstance::~RunningInstance() { stop_serving(); }

void RunningInstance::serve(std::function<bool()> on_later_start) {
  if (state_->thread.joinable() || !state_->pipe) return;
  state_->thread = std::thread([state = state_.get(), on_later_start = std::move(on_later_start)] {
    state->answer_later_starts(on_later_start);
  });
}

void RunningInstance::stop_serving() {
  if (state_->thread.joinable()) {
    ::SetEvent(state_->stop.get());
    state_->thread.join();
  }
  // Starts waiting to connect are let go at once; they try again once this process has ended.
  state_->pipe.reset();
}

Result<std::unique_ptr<RunningInstance>> claim_instance(const fs::path& data_dir,
                                                        std::chrono::milliseconds patience) {
  if (auto made = create_dir_all(data_dir); !made) return Error(made.error());
  const std::wstring name = object_name(data_dir);
  const std::wstring mutex_name = L"Local\\" + name;
  const std::wstring pipe_name = L"\\\\.\\pipe\\" + name;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name.c_str()));
    const DWORD error = ::GetLastError();
    if (!mutex) return Error(os_error_text(static_cast<int>(error)));
    if (error != ERROR_ALREADY_EXISTS) {
      auto state = std::make_unique<RunningInstance::State>();
      state->mutex = std::move(mutex);
      state->pipe = Handle(::CreateNamedPipeW(
          pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 16, 16, 0,
          nullptr));
      if (!state->pipe) return Error(last_os_error_text());
      state->stop = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!state->stop) return Error(last_os_error_text());
      return std::make_unique<RunningInstance>(std::move(state));
    }
    mutex.reset();
    // The running launcher is to come to the front, which Windows lets only the foreground's
    // processes do; this start is the player's own, so it passes the right on.
    ::AllowSetForegroundWindow(ASFW_ANY);
    if (auto answer = ask_running(pipe_name, deadline); answer && *answer) return nullptr;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error("another launcher holds " + utf8_text(data_dir.native()) + " but did not answer");
    }
    ::Sleep(50);
  }
}

}  // namespace ortavine::platform
