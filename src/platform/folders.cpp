/*
 * Tries the directory itself first and climbs to its parents only when the system reports a
 * missing one, so an existing parent costs no extra call.
 */
#include "platform/folders.hpp"

#include <system_error>

#include "platform/os_error.hpp"

namespace ortavine::platform {

namespace fs = std::filesystem;

Result<void> create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code error;
  if (fs::create_directory(path, error); !error) return {};
  if (error == std::errc::no_such_file_or_directory && path.has_parent_path() && path.parent_path() != path) {
    if (auto parent = create_dir_all(path.parent_path()); !parent) return parent;
    error.clear();
    if (fs::create_directory(path, error); !error) return {};
  }
  // A separate code, so this check can't overwrite the creation failure reported below.
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) return {};
  return Error(os_error_text(error));
}

}  // namespace ortavine::platform
