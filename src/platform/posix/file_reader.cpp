#include "platform/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace {
constexpr std::intptr_t closed = -1;
}

Result<FileReader> FileReader::open(const std::filesystem::path& path, Links links) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; O_NOCTTY keeps a
  // terminal from becoming ours. What was opened is checked on the descriptor itself, so a name
  // swapped after a check elsewhere changes nothing.
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::Refuse ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(last_os_error_text());
  FileReader reader(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error(last_os_error_text());
  // Only regular files: a directory fails as reading it would, anything else (FIFO, socket,
  // device) as an argument the call can't take.
  if (S_ISDIR(info.st_mode)) return Error(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return Error(os_error_text(EINVAL));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Error(last_os_error_text());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

FileReader::FileReader(FileReader&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != closed) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = closed;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != closed) ::close(static_cast<int>(handle_));
}

Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle_), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error(last_os_error_text());
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> FileReader::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return Error(last_os_error_text());
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::filesystem::path> FileReader::path() const {
#if defined(__linux__)
  const std::string link = "/proc/self/fd/" + std::to_string(handle_);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return Error(last_os_error_text());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  // A file removed since it was opened has no path any more (the kernel's text then names the old
  // place with " (deleted)" added); pipes and sockets have no path at all.
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return Error(last_os_error_text());
  if (info.st_nlink == 0 || target.empty() || target.front() != '/') return Error(os_error_text(ENOENT));
  return std::filesystem::path(target);
#elif defined(F_GETPATH)
  char target[PATH_MAX];
  if (::fcntl(static_cast<int>(handle_), F_GETPATH, target) != 0) return Error(last_os_error_text());
  return std::filesystem::path(target);
#else
  return Error(os_error_text(ENOSYS));
#endif
}

}  // namespace ortavine::platform
