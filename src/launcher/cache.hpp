// The game cache: where it is (created on demand), the file digest by which cached files are
// compared with the manifest, the mapping of manifest paths onto cache files, and its text report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancellation.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::launcher {

// <app data dir>/game_cache, created with every missing parent on each call.
// Errors: "Failed to get app data dir: ..." and "Failed to create cache dir: ...".
Result<std::filesystem::path> get_cache_dir(const shell::AppHandle& app);

// SHA-256 of the file's whole contents as 64 lowercase hex digits, read in chunks.
// Error: "Failed to read file: " and the OS error text.
Result<std::string> compute_file_hash(const std::filesystem::path& path);

// The same, giving up between two chunks once `cancel` is set (the launcher is closing, and a large
// file must not hold its end back), with "Failed to read file: " and hashing_cancelled.
Result<std::string> compute_file_hash(const std::filesystem::path& path, const CancelSignal& cancel);

// The same, asking `go_on` before each chunk and giving up as cancelled once it answers false.
Result<std::string> compute_file_hash(const std::filesystem::path& path, const std::function<bool()>& go_on);
// The bytes compute_file_hash has read so far in this process: how much of a file a check read,
// for tests to see.
std::uint64_t file_bytes_hashed();
inline constexpr std::string_view hashing_cancelled = "cancelled, the launcher is closing";

// The launcher's own folder inside the game cache (partial downloads, the cache's lock). Inside,
// so that a part is always on the file system where the cache really is (a cache moved to another
// disk behind a link included); hidden, and out of reach of every manifest path and game-scheme
// request, so that no game file is one of its files and the cache report leaves it out.
inline constexpr std::string_view launcher_folder_name = ".ortavine-launcher";

// <cache_dir>/<launcher_folder_name>/<sub>, created when missing. Whatever else stands at one of
// those names (a link, a file) is removed first, never followed: the launcher writes there.
// Failures are the OS error text alone.
Result<std::filesystem::path> launcher_folder(const std::filesystem::path& cache_dir,
                                              std::string_view sub = {});

// The cache file named by a manifest path, or nothing when the path is refused: empty, absolute
// ("/" or "\" first), holding ":" or a NUL anywhere, with a ".." component, or leading into the
// launcher's own folder (on Windows by its short name too). "\" separates components on Windows
// only.
std::optional<std::filesystem::path> resolve_cache_path(const std::filesystem::path& cache_dir,
                                                        std::string_view manifest_path);

// The report of the get_cache_info command, or get_cache_dir's error. The launcher's own folder is
// not listed.
Result<std::string> get_cache_info(const shell::AppHandle& app);

// The quoted form used in the report: the text between double quotes, with \\ \" \' \t \n \r \0
// escapes, \u{hex} for characters that are not printable (and combining marks), and \xNN for each
// byte that is not part of valid UTF-8.
std::string quoted_form(std::string_view text);

// The same for UTF-16 text (Windows file names), where a lone surrogate is written as \u{hex}.
std::string quoted_form(std::u16string_view text);

}  // namespace ortavine::launcher
