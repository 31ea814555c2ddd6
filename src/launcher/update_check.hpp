// The check_for_updates command: how many cached game files differ from the content server's
// manifest, or that the game is up to date.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/manifest.hpp"
#include "net/http_client.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::launcher {

// The content server's manifest and the cache file of each of its entries: where a check and a
// download start. Errors: those of fetch_manifest and get_cache_dir, and one naming a refused
// manifest path.
struct ManifestInCache {
  Manifest manifest;
  std::filesystem::path cache_dir;
  std::vector<std::filesystem::path> paths;  // paths[i] is the cache file of manifest.files[i]
};
Result<ManifestInCache> fetch_manifest_in_cache(net::HttpClient& client, const shell::AppHandle& app,
                                                std::string_view origin);

// For each entry, whether its cache file (paths[i]) needs updating: missing, unreadable, a
// directory, or a digest other than `hash`, byte for byte. The digests run on several threads, and
// stop between two chunks once `cancel` is set; every entry not yet decided then counts as needing
// an update, so a caller that goes on must look at `cancel` first. Entries marked in `unread`
// are left to the caller: not read, and counted as needing an update.
std::vector<char> entries_needing_update(const Manifest& manifest,
                                         const std::vector<std::filesystem::path>& paths,
                                         const CancelSignal& cancel = {},
                                         const std::vector<char>& unread = {});

// "<n> files need updating to v<version>" or "Game is up to date (v<version>)", by
// entries_needing_update once no download writes the cache (it waits for one that does); the
// answer is the same as one by one. Errors: fetch_manifest_in_cache's,
// and "Failed to check for updates: " with hashing_cancelled once the client's cancel signal is set.
Result<std::string> check_for_updates(shell::AppHandle& app, std::string_view origin,
                                      const net::ClientOptions& client_options = {});

}  // namespace ortavine::launcher
