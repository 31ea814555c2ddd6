// The per-user folders the launcher writes to: the application data directory and the
// temporary folder, as the operating system defines them.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace ortavine::platform {

// The per-user application data directory for `identifier`: $XDG_DATA_HOME (or ~/.local/share)
// joined with it on Linux, the roaming application data folder joined with it on Windows.
// Not created here. Fails with "unknown path" when the system can't name the base folder.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Creates `path` and every missing directory above it. A directory that already exists (or that
// another thread creates meanwhile) is no error; otherwise the failure is the OS error text of the
// directory that could not be made, e.g. "File exists (os error 17)" for a file in the way.
Result<void> create_dir_all(const std::filesystem::path& path);

// The user's temporary folder ($TMPDIR or /tmp; GetTempPathW on Windows).
std::filesystem::path temp_dir();

}  // namespace ortavine::platform
