/*
 * Derives the per-user folders from environment variables, falling back to the account entry or a
 * fixed path when a variable is unset or unusable.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace ortavine::platform {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / identifier;
  }
  const std::filesystem::path home = home_dir();
  // home_dir passes a relative HOME such as "home/me" through; it is refused here, since the
  // result would depend on the working directory.
  if (home.empty() || !home.is_absolute()) return Error("unknown path");
  return home / ".local" / "share" / identifier;
}

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

}  // namespace ortavine::platform
