#include "platform/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(random()));
  return text;
}
}  // namespace

Result<FileWriter> FileWriter::create_beside(const std::filesystem::path& destination) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = destination;
    temporary.replace_filename("." + destination.filename().string() + "." + random_suffix() + ".part");
    int fd;
    do {
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return FileWriter(fd, std::move(temporary), destination);
    if (errno != EEXIST || attempt == 8) return Error(last_os_error_text());
  }
}

Result<FileWriter> FileWriter::open_partial(const std::filesystem::path& temporary,
                                            const std::filesystem::path& destination, bool start_over) {
  int fd;
  do {
    // Never through a link: one planted at the name would have its target emptied and written.
    fd = ::open(temporary.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                    (start_over ? O_TRUNC : 0),
                0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(last_os_error_text());
  FileWriter writer(fd, temporary, destination);
  writer.keep_ = true;
  // A FIFO or device at the name is not a part either (O_NONBLOCK kept the open from waiting on it).
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error(last_os_error_text());
  if (!S_ISREG(info.st_mode)) {
    writer.keep_ = false;
    writer.committed_ = true;  // dropped without removing: it is not ours
    return Error(os_error_text(S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  // O_NONBLOCK stays: it has no effect on a regular file, and clearing it cost a system call per file.
  return writer;
}

void FileWriter::discard() {
  if (handle_ != closed) ::close(static_cast<int>(handle_));
  handle_ = closed;
  if (!committed_ && !keep_) ::unlink(temporary_.c_str());
  committed_ = true;
}

void FileWriter::remove() {
  keep_ = false;
  discard();
}

Result<void> FileWriter::close() {
  const int fd = static_cast<int>(handle_);
  if (fd == closed) return {};
  handle_ = closed;
  if (::close(fd) != 0) return Error(last_os_error_text());
  return {};
}

Result<void> FileWriter::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(last_os_error_text());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FileWriter::commit() {
  if (auto closed_now = close(); !closed_now) return closed_now;
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    crossed_file_systems_ = errno == EXDEV;
    return Error(last_os_error_text());
  }
  committed_ = true;
  return {};
}

}  // namespace ortavine::platform
