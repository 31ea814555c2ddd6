// The one way to describe an operating-system failure in an error text:
// the system's message for the code, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace ortavine::platform {

// "<message> (os error <code>)" for a code of the system's own API: errno on POSIX, a Win32 error
// code (GetLastError) on Windows.
std::string os_error_text(int code);

// The same for an errno value of the C runtime. On Windows these are not Win32 codes (17 is EEXIST
// there, and ERROR_NOT_SAME_DEVICE to the system), so they get the C runtime's message.
std::string errno_error_text(int code);

// The same for a std::error_code from <filesystem> or <system_error>: the generic category holds
// errno values, the system category the system's own codes; other categories give their message.
std::string os_error_text(const std::error_code& error);

// os_error_text for the calling thread's last error of the system's API (errno / GetLastError).
std::string last_os_error_text();

}  // namespace ortavine::platform
