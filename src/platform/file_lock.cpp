// What a file lock does the same way on every platform: moving one and dropping one.
#include "platform/file_lock.hpp"

#include <utility>

namespace ortavine::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, none)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, none);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace ortavine::platform
