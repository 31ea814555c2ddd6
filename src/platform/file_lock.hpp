// Advisory locks on a file between cooperating writers, in this process and in others: shared for
// those that only read, exclusive for the one that writes, released when the owner goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace ortavine::platform {

class FileLock {
 public:
  enum class Kind { Shared, Exclusive };

  // Opens `path` (created when missing, never through a symbolic link) and takes the lock if nobody
  // holds it in a way that excludes `kind`; nothing (no lock) when someone does. Never waits. Every
  // call opens the file anew, so two locks taken in one process exclude each other as two
  // processes' do. Failures are the OS error text alone.
  static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path, Kind kind);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();  // each platform's own

  static constexpr std::intptr_t none = -1;
  std::intptr_t handle_;
};

}  // namespace ortavine::platform
