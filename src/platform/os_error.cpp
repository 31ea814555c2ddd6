/*
 * Turns error codes into text in two steps: a lookup fetches the message, then with_code trims it
 * and adds the number. A std::error_code is routed by its category to the lookup that knows its
 * numbers. Outside Windows both lookups end in errno_message, so the split matters only on
 * Windows.
 */
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ortavine::platform {

namespace {

std::string errno_message(int code) {
  char buffer[256] = {};
#ifdef _WIN32
  if (strerror_s(buffer, sizeof buffer, code) != 0) return "Unknown error";
  return buffer;
#else
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
#endif
}

std::string system_message(int code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "Unknown error";
  // The first call only measures the UTF-8 size, the second fills the string. `length` leaves out
  // the terminator, so none ends up in the message.
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string message(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), message.data(), bytes, nullptr, nullptr);
  LocalFree(buffer);
  return message;
#else
  return errno_message(code);
#endif
}

// Windows system messages usually end in a line break, which would separate text and number:
// "Denied.\r\n" with 5 becomes "Denied. (os error 5)".
std::string with_code(std::string message, int code) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace

std::string os_error_text(int code) { return with_code(system_message(code), code); }

std::string errno_error_text(int code) { return with_code(errno_message(code), code); }

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category()) return errno_error_text(error.value());
  if (error.category() == std::system_category()) return os_error_text(error.value());
  return error.message();
}

std::string last_os_error_text() {
#ifdef _WIN32
  return os_error_text(static_cast<int>(GetLastError()));
#else
  return os_error_text(errno);
#endif
}

}  // namespace ortavine::platform
