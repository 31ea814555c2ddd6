#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_reader.hpp"
#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace {
constexpr std::intptr_t closed = -1;
}

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error(last_os_error_text());
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return FileReader(fd);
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

Result<bool> FileReader::is_regular_file() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return Error(last_os_error_text());
  return S_ISREG(info.st_mode);
}

}  // namespace ortavine::platform
