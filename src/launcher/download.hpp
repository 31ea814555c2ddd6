// The download_updates command: brings the game cache in line with the manifest, several files at
// a time, with an update-progress event after each entry, in manifest order.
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

// The bytes that the transfers in flight may hold in memory at once: their digest stages (each
// sized for its file) and the chunk ranges waiting for their turn. A new transfer starts only
// within it (or when nothing else runs), so memory stays bounded whatever the files.
inline constexpr std::uint64_t download_buffer_budget = 48 * 1024 * 1024;

// Fetches the manifest and downloads every entry whose cache file is missing or differs, several at
// a time over one connection, handing them over in manifest order: each file is streamed, through
// its digest, to a part named after `hash` in the launcher's own folder inside the cache, and
// replaces the cache file (one rename; a verified copy where the cache file's folder is on another
// file system) only when every entry before it is done and the digest matches `hash` (letter case
// aside); update-progress follows each entry in order. One download at a time per cache: a second
// one, in this process or another, waits until the first has ended (and so does a check). Stops at the first
// failure in manifest order; files put in place before it stay, parts fetched for later entries go. A
// transfer that breaks off mid-body goes on with a Range request up to two more times; what it got stays in
// its part (also when the call is cancelled or the process killed), and the next call asks only for the rest,
// guarded by If-Range. Errors, besides those of fetch_manifest_in_cache: "Failed to create directory: ",
// "Failed to download <path>: " (no answer, or a status outside 200-299), "Failed to read bytes: ",
// "Failed to write file: ", "Failed to verify <path>: " with both digests, and lock_cache's.
Result<void> download_updates(shell::AppHandle& app, std::string_view origin,
                              const net::ClientOptions& client_options = {});

}  // namespace ortavine::launcher
