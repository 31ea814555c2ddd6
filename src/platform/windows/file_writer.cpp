/*
 * Writes a file under a temporary name and moves it over its destination on commit, so the
 * destination is not touched while bytes are still arriving. A writer starts either on a new
 * randomly named file or on a named partial one that outlives it; writes follow, then commit, or
 * discard to give up. The handle and the keep_ and committed_ flags together decide what discard
 * closes and deletes.
 */
#include "platform/file_writer.hpp"

#include <windows.h>

#include <random>
#include <string>

#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace {
HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// 16 hex digits, zero-padded; the 17th element holds the terminator.
std::wstring random_suffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  wchar_t text[17];
  swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(random()));
  return text;
}
}  // namespace

Result<FileWriter> FileWriter::create_beside(const std::filesystem::path& destination) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = destination;
    temporary.replace_filename(L"." + destination.filename().wstring() + L"." + random_suffix() + L".part");
    // CREATE_NEW fails when the name is taken, so an existing file is never opened or cut short.
    HANDLE handle =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return FileWriter(reinterpret_cast<std::intptr_t>(handle), std::move(temporary), destination);
    }
    // Only a name collision is worth another random name, and after nine attempts (0 to 8) that
    // fails too.
    if (GetLastError() != ERROR_FILE_EXISTS || attempt == 8) return Error(last_os_error_text());
  }
}

// Append access without general write access puts each write at the end of the file, so an
// existing partial file is continued; `start_over` empties it first.
Result<FileWriter> FileWriter::open_partial(const std::filesystem::path& temporary,
                                            const std::filesystem::path& destination, bool start_over) {
  // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the name is opened itself, never its target,
  // and refused below. FILE_READ_ATTRIBUTES to look at what was opened.
  HANDLE handle =
      CreateFileW(temporary.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, start_over ? CREATE_ALWAYS : OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error(last_os_error_text());
  FileWriter writer(reinterpret_cast<std::intptr_t>(handle), temporary, destination);
  writer.keep_ = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    writer.keep_ = false;
    writer.committed_ = true;  // dropped without removing: it is not ours
    return Error(os_error_text(ERROR_CANT_RESOLVE_FILENAME));
  }
  return writer;
}

void FileWriter::discard() {
  if (handle_ != closed) CloseHandle(as_handle(handle_));
  handle_ = closed;
  // The handle is closed by now, since a deleted file keeps its name until its last handle is
  // gone. Setting committed_ afterwards makes a second call harmless.
  if (!committed_ && !keep_) DeleteFileW(temporary_.c_str());
  committed_ = true;
}

// Deletes even a partial file that discard would leave, but nothing once the commit has succeeded.
void FileWriter::remove() {
  keep_ = false;
  discard();
}

Result<void> FileWriter::close() {
  if (handle_ == closed) return {};
  HANDLE handle = as_handle(handle_);
  // Cleared before closing, so a failed close is not tried again on the same handle.
  handle_ = closed;
  if (!CloseHandle(handle)) return Error(last_os_error_text());
  return {};
}

Result<void> FileWriter::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so large spans go out in pieces of at most 1 GiB.
    const DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), want, &written, nullptr))
      return Error(last_os_error_text());
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> FileWriter::commit() {
  if (auto closed_now = close(); !closed_now) return closed_now;
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and the flag records that case.
  // committed_ stays false on failure, so discard can still clean up.
  if (!MoveFileExW(temporary_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    crossed_file_systems_ = GetLastError() == ERROR_NOT_SAME_DEVICE;
    return Error(last_os_error_text());
  }
  committed_ = true;
  return {};
}

}  // namespace ortavine::platform
