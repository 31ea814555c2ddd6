#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/os_error.hpp"

namespace ortavine::platform {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path, Kind kind) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points to, so that it can
  // be refused below.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error(last_os_error_text());
  FileLock lock(reinterpret_cast<std::intptr_t>(handle));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return Error(last_os_error_text());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Error(os_error_text(ERROR_CANT_RESOLVE_FILENAME));
  }
  // Locks are held per handle: a second handle of this process is refused like another process.
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == Kind::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handle, flags, 0, MAXDWORD, MAXDWORD, &whole))
    return std::optional<FileLock>(std::move(lock));
  if (GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
  return Error(last_os_error_text());
}

void FileLock::release() {
  // Closing the handle releases its locks.
  if (handle_ != none) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = none;
}

}  // namespace ortavine::platform
