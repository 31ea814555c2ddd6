// Reading a file in chunks, with failures described by the OS error text.
// Owns the open file; memory use is whatever buffer the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace ortavine::platform {

class FileReader {
 public:
  // Whether a symbolic link (on Windows, any reparse point) as the last component is followed, or
  // refused (for files only the launcher itself writes, where a link can only have been planted).
  enum class Links { Follow, Refuse };

  // Opens an existing regular file for reading, never waiting on it: a directory, FIFO, socket or
  // device is refused. The failure text is the OS error text alone.
  static Result<FileReader> open(const std::filesystem::path& path, Links links = Links::Follow);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to buffer.size() bytes; 0 means the end of the file.
  Result<std::size_t> read(std::span<std::byte> buffer);

  // The size of the open file, from the open handle (so it describes the file that is being read).
  Result<std::uint64_t> size() const;

  // The absolute path under which the system knows the open file right now (links resolved).
  // Lets a caller check the file it actually opened rather than a name that may have changed since.
  Result<std::filesystem::path> path() const;

 private:
  explicit FileReader(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace ortavine::platform
