#include "platform/file_reader.hpp"

#include <windows.h>

#include <string>

#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace {
const std::intptr_t closed = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

Result<FileReader> FileReader::open(const std::filesystem::path& path, Links links) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so that it is refused below like elsewhere;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so that it can be refused.
  const DWORD no_follow = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  HANDLE handle =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return Error(last_os_error_text());
  FileReader reader(reinterpret_cast<std::intptr_t>(handle));
  // Only regular files, checked on the opened handle: a pipe or a device would block a reader or
  // never end, and a directory can't be read either.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error(os_error_text(ERROR_INVALID_FUNCTION));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && links == Links::Refuse) {
    return Error(os_error_text(ERROR_CANT_RESOLVE_FILENAME));
  }
  return reader;
}

FileReader::FileReader(FileReader&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (handle_ != closed) CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = closed;
  }
  return *this;
}

FileReader::~FileReader() {
  if (handle_ != closed) CloseHandle(as_handle(handle_));
}

Result<std::size_t> FileReader::read(std::span<std::byte> buffer) {
  DWORD got = 0;
  const DWORD want = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  if (!ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) return Error(last_os_error_text());
  return static_cast<std::size_t>(got);
}

Result<std::uint64_t> FileReader::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return Error(last_os_error_text());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::filesystem::path> FileReader::path() const {
  std::wstring target(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        GetFinalPathNameByHandleW(as_handle(handle_), target.data(), static_cast<DWORD>(target.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return Error(last_os_error_text());
    if (n < target.size()) {
      target.resize(n);
      break;
    }
    target.resize(n);  // n is the size needed, terminator included
  }
  // The final path comes in the long form (\\?\C:\... or \\?\UNC\server\...); callers compare
  // it with paths in the ordinary form.
  if (target.starts_with(L"\\\\?\\UNC\\")) {
    target = L"\\\\" + target.substr(8);
  } else if (target.starts_with(L"\\\\?\\")) {
    target = target.substr(4);
  }
  return std::filesystem::path(target);
}

}  // namespace ortavine::platform
