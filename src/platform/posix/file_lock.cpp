#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace ortavine::platform {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path, Kind kind) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(last_os_error_text());
  FileLock lock(fd);
  // flock, not fcntl's record locks: those belong to the process, so two of its own would not
  // exclude each other, and closing any descriptor of the file would drop them.
  int locked;
  do {
    locked = ::flock(fd, (kind == Kind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::optional<FileLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<FileLock>();
  return Error(last_os_error_text());
}

void FileLock::release() {
  if (handle_ != none) ::close(static_cast<int>(handle_));  // drops the lock with the descriptor
  handle_ = none;
}

}  // namespace ortavine::platform
