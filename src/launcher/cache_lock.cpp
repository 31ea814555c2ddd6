#include "launcher/cache_lock.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "launcher/cache.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

namespace {
// The holder may be another process, which can't tell us when it lets go: look again this often.
// Next to a download that takes seconds, the wait this adds is nothing.
constexpr std::chrono::milliseconds look_again{50};
}  // namespace

Result<platform::FileLock> lock_cache(const fs::path& cache_dir, platform::FileLock::Kind kind,
                                      const CancelSignal& cancel) {
  const std::string prefix = "Failed to lock the game cache: ";
  auto folder = launcher_folder(cache_dir);
  if (!folder) return Error(prefix + folder.error());

  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  const auto wake = cancel.on_cancel([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  const fs::path lock_file = *folder / "lock";
  // A link at the lock's name is no lock of ours, only in the way: it goes (never what it leads to).
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(lock_file, error))) fs::remove(lock_file, error);
  for (;;) {
    auto taken = platform::FileLock::try_lock(lock_file, kind);
    if (!taken) return Error(prefix + taken.error());
    if (*taken) return std::move(**taken);
    std::unique_lock lock(mutex);
    if (woken.wait_for(lock, look_again, [&] { return cancelled; })) {
      return Error(prefix + std::string(hashing_cancelled));
    }
  }
}

}  // namespace ortavine::launcher
