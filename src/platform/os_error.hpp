// The one way to describe an operating-system failure in an error text:
// the system's message for the code, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace ortavine::platform {

// "<message> (os error <code>)" for a raw OS error code (errno on POSIX, GetLastError on Windows).
std::string os_error_text(int code);

// The same for a std::error_code from <filesystem> or <system_error>; codes of the system
// category keep their raw value, so the text matches what the OS itself would say.
std::string os_error_text(const std::error_code& error);

// os_error_text for the calling thread's last OS error (errno / GetLastError).
std::string last_os_error_text();

}  // namespace ortavine::platform
