// Writing a file in chunks under a temporary name beside its destination, then putting it in place
// in one step, so that readers see either the old file or the whole new one, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.hpp"

namespace ortavine::platform {

class FileWriter {
 public:
  // Creates a new, empty file in the folder of `destination`, named after it with a random suffix
  // (".<name>.<random>.part"). The folder must exist. Failures are the OS error text alone.
  static Result<FileWriter> create_beside(const std::filesystem::path& destination);

  // Opens `temporary` to go on writing where an earlier writer stopped: appends to it (created when
  // missing; emptied first when `start_over`), for commit() to rename over `destination`. Unlike a
  // file of create_beside, it stays when the writer is dropped uncommitted, so that a later writer
  // can continue it; remove() is what deletes it. The folder must exist. A link (on Windows, any
  // reparse point) or anything but a regular file at `temporary` is refused and left as it is.
  static Result<FileWriter> open_partial(const std::filesystem::path& temporary,
                                         const std::filesystem::path& destination, bool start_over);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Removes the temporary file unless it was committed.
  ~FileWriter();

  // Appends all of `bytes`.
  Result<void> write(std::span<const std::byte> bytes);

  // Closes the file, keeping it under its temporary name; a later commit() still puts it in place.
  Result<void> close();

  // Closes the file (if still open) and renames it over the destination, replacing any file there.
  // On failure the file stays under its temporary name.
  Result<void> commit();

  // The last commit() failed because the destination is on another file system (a folder of it is
  // a link or mount point elsewhere), where no rename reaches.
  bool commit_crossed_file_systems() const { return crossed_file_systems_; }

  // Closes and deletes the temporary file, whatever kind it is.
  void remove();

  const std::filesystem::path& temporary_path() const { return temporary_; }

 private:
  FileWriter(std::intptr_t handle, std::filesystem::path temporary, std::filesystem::path destination)
      : handle_(handle), temporary_(std::move(temporary)), destination_(std::move(destination)) {}
  void discard();  // each platform's own

  // A descriptor or a HANDLE; -1 (INVALID_HANDLE_VALUE on Windows) once closed.
  static constexpr std::intptr_t closed = -1;
  std::intptr_t handle_;
  std::filesystem::path temporary_;
  std::filesystem::path destination_;
  bool committed_ = false;
  bool keep_ = false;  // a partial file, kept when dropped
  bool crossed_file_systems_ = false;
};

}  // namespace ortavine::platform
