// The download_updates command: brings the game cache in line with the manifest, file by file,
// with an update-progress event after each entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::launcher {

// The payload of update-progress after the entry at `current` (from 1) of `total`.
struct DownloadProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string file;
  float percent = 0.0f;  // current / total * 100, in single precision
};

DownloadProgress make_progress(std::uint64_t current, std::uint64_t total, std::string file);

// Compact JSON, members in order: {"current":1,"total":3,"file":"a.js","percent":33.333336}; the
// percent is the shortest decimal that reads back as the same float, with ".0" when it is whole.
std::string progress_json(const DownloadProgress& progress);

// Fetches the manifest and, in its order, downloads every entry whose cache file is missing or
// differs. Each file is streamed to a temporary file beside its place while its digest is taken, and
// replaces the cache file only when that digest matches `hash` (letter case aside). Stops at the
// first failure; files put in place before it stay.
// Errors, besides those of fetch_manifest and get_cache_dir: "Failed to create directory: ",
// "Failed to download <path>: " (no answer, or a status outside 200-299), "Failed to read bytes: ",
// "Failed to write file: " and "Failed to verify <path>: " with both digests.
Result<void> download_updates(shell::AppHandle& app, std::string_view origin,
                              const net::ClientOptions& client_options = {});

}  // namespace ortavine::launcher
