// How tests check an error text that ends in the system's description of a failure. The message
// is the system's own, and on Windows it depends on the system (wine's sentences differ from
// Windows'), so there only the text before it and the " (os error N)" part are compared.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ortavine::test {

// `text` is `prefix`, a message, " (os error N)" and `suffix`: on Linux the message must be
// `posix_message` and N `posix_code`; on Windows the message may be any non-empty text and N must be
// `windows_code` (the errno value or Win32 code the failure has there).
inline ::testing::AssertionResult is_os_error(std::string_view text, std::string_view prefix,
                                              std::string_view posix_message, int posix_code,
                                              int windows_code, std::string_view suffix = "") {
#ifdef _WIN32
  (void)posix_message;
  (void)posix_code;
  const std::string end = " (os error " + std::to_string(windows_code) + ")" + std::string(suffix);
  if (text.size() > prefix.size() + end.size() && text.starts_with(prefix) && text.ends_with(end)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "\"" << text << "\" is not \"" << prefix << "<message>" << end << "\"";
#else
  (void)windows_code;
  const std::string expected = std::string(prefix) + std::string(posix_message) + " (os error " +
                               std::to_string(posix_code) + ")" + std::string(suffix);
  if (text == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" is not \"" << expected << "\"";
#endif
}

// The same when the code is the same on both systems.
inline ::testing::AssertionResult is_os_error(std::string_view text, std::string_view prefix,
                                              std::string_view posix_message, int code) {
  return is_os_error(text, prefix, posix_message, code, code);
}

}  // namespace ortavine::test
