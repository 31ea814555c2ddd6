// One writer per game cache: a download holds the cache for writing and a check for reading, in
// this process and across processes alike, so a second download, or a check, waits for the first.
#pragma once

#include <filesystem>

#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// Waits until the cache can be had as `kind` asks (Exclusive: nobody else reads or writes it;
// Shared: nobody writes it) and holds it until the lock is dropped; an advisory lock on a file in
// the launcher's own folder, so only launchers heed it. Gives up once `cancel` is set.
// Errors: "Failed to lock the game cache: " and the OS error text, or hashing_cancelled.
Result<platform::FileLock> lock_cache(const std::filesystem::path& cache_dir, platform::FileLock::Kind kind,
                                      const CancelSignal& cancel);

}  // namespace ortavine::launcher
