// What a file writer does the same way on every platform: moving one and dropping one.
#include "platform/file_writer.hpp"

#include <utility>

namespace ortavine::platform {

FileWriter::FileWriter(FileWriter&& other) noexcept
    : handle_(other.handle_),
      temporary_(std::move(other.temporary_)),
      destination_(std::move(other.destination_)),
      committed_(other.committed_),
      keep_(other.keep_),
      crossed_file_systems_(other.crossed_file_systems_) {
  // The source ends up without a handle and marked as committed, so dropping it leaves alone the
  // temporary file that now belongs to this writer.
  other.handle_ = closed;
  other.committed_ = true;
}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    // The writer's own file has to be dealt with before its handle and path are overwritten. The
    // self-check above keeps a self-move from discarding the file it should keep.
    discard();
    handle_ = other.handle_;
    temporary_ = std::move(other.temporary_);
    destination_ = std::move(other.destination_);
    committed_ = other.committed_;
    keep_ = other.keep_;
    crossed_file_systems_ = other.crossed_file_systems_;
    other.handle_ = closed;
    other.committed_ = true;
  }
  return *this;
}

FileWriter::~FileWriter() { discard(); }

}  // namespace ortavine::platform
