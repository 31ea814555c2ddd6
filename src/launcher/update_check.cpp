#include "launcher/update_check.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/cache.hpp"
#include "launcher/cache_lock.hpp"
#include "launcher/manifest.hpp"

namespace ortavine::launcher {

// Digests are the slow part of a check, and each file's is independent of the others: spread them
// over the cores. Each worker takes the next unclaimed entry, so large and small files even out.
std::vector<char> entries_needing_update(const Manifest& manifest,
                                         const std::vector<std::filesystem::path>& paths,
                                         const CancelSignal& cancel, const std::vector<char>& unread) {
  std::vector<char> stale(paths.size(), 1);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < paths.size() && !cancel.cancelled(); i = next++) {
      if (i < unread.size() && unread[i] != 0) continue;
      auto digest = compute_file_hash(paths[i], cancel);
      // An unreadable file, a directory or nothing at all: all need a fresh copy.
      stale[i] = !digest || *digest != manifest.files[i].hash;
    }
  };
  const std::size_t workers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                    std::max<std::size_t>(1, paths.size()));
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only make the check slower
      }
    }
    work();
  }  // every helper has finished here
  return stale;
}

Result<ManifestInCache> fetch_manifest_in_cache(net::HttpClient& client, const shell::AppHandle& app,
                                                std::string_view origin) {
  auto manifest = fetch_manifest(client, origin);
  if (!manifest) return Error(manifest.error());
  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());
  auto paths = resolve_entries(*cache_dir, *manifest);
  if (!paths) return Error(paths.error());
  return ManifestInCache{std::move(*manifest), std::move(*cache_dir), std::move(*paths)};
}

Result<std::string> check_for_updates(shell::AppHandle& app, std::string_view origin,
                                      const net::ClientOptions& client_options) {
  net::HttpClient client(client_options);
  auto target = fetch_manifest_in_cache(client, app, origin);
  if (!target) return Error(target.error());
  // A download that runs now would be counted half-written: wait for it. A cache where the lock
  // can't even be made (read-only, say) is still checked; nothing of ours writes there either.
  auto reading = lock_cache(target->cache_dir, platform::FileLock::Kind::Shared, client_options.cancel);
  if (!reading && client_options.cancel.cancelled()) return Error(reading.error());
  const auto stale = entries_needing_update(target->manifest, target->paths, client_options.cancel);
  if (client_options.cancel.cancelled()) {
    return Error("Failed to check for updates: " + std::string(hashing_cancelled));
  }
  const auto count = std::count(stale.begin(), stale.end(), 1);
  if (count > 0) return std::to_string(count) + " files need updating to v" + target->manifest.version;
  return "Game is up to date (v" + target->manifest.version + ")";
}

}  // namespace ortavine::launcher
