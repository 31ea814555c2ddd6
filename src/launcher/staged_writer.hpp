// The stage a download's body passes through on its way to its file: gathered into large buffers,
// written and digested (SHA-256) at the same time.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/file_writer.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// Gathers a body into large buffers. Each full buffer is handed to a helper thread for SHA-256 and
// written to the file on the calling thread at the same time, so the digest runs beside the
// download instead of after it, and the file gets few large writes instead of one per TLS record.
// A fixed set of buffers bounds the memory however large the file; a slow digest holds back the
// receiver rather than piling up data.
class StagedWriter {
 public:
  static constexpr std::size_t largest_buffer = 512 * 1024;
  static constexpr std::size_t buffer_count = 6;

  // The buffer size that holds a file of `size` bytes in one, within the limits.
  static std::size_t capacity_for(std::uint64_t size);

  // Buffers of `capacity` bytes each (at most largest_buffer): a file's stage need be no larger than
  // the file, and a larger file still passes through it, in more pieces.
  explicit StagedWriter(std::size_t capacity = largest_buffer);
  ~StagedWriter();
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  // Starts a new file and a new digest; the previous file must have been finished.
  bool begin();

  Result<void> add(std::span<const std::byte> bytes, platform::FileWriter& file);

  // Writes what is still gathered, waits for the digest and returns it as lowercase hex.
  Result<std::string> finish(platform::FileWriter& file);

  // Drops whatever is gathered (the download failed); the helper is idle afterwards.
  void abandon();

  // Writes and digests what is gathered, so that the file holds exactly the bytes digested so far
  // (a broken-off transfer goes on from there).
  Result<void> flush(platform::FileWriter& file);

  // Starts a new digest with the bytes of a file kept from an earlier attempt, read on this thread
  // (never through a link) and given up between two chunks once `cancel` is set. Returns how many
  // there were.
  Result<std::uint64_t> begin_from(const std::filesystem::path& kept, const CancelSignal& cancel);

  // The digest of the bytes so far, with the digest left open for more. Only when idle.
  std::string digest_so_far();

  std::size_t capacity() const { return capacity_; }

 private:
  struct Buffer {
    std::byte* data() { return start; }
    std::unique_ptr<std::byte[]> storage;  // unless it is a slice of block_
    std::byte* start = nullptr;
    std::size_t length = 0;
  };

  // Digests the oldest handed-over buffer on the calling thread. Called with the lock held, when
  // there is one and no one else is digesting; the lock is let go while the digest runs.
  void digest_one(std::unique_lock<std::mutex>& lock);

  // Waits until `done`; meanwhile, when the helper thread is not digesting (on a busy machine it
  // may not get a core), the caller digests in its place rather than sit idle.
  template <class Done>
  void help_until(std::unique_lock<std::mutex>& lock, Done done);

  Buffer* take_free();

  // Both the digest and the write only read the buffer, so they may run at once; the buffer comes
  // back to the free list once digested, and only this thread takes from that list.
  Result<void> pass_on(platform::FileWriter& file);

  // Writes and digests the buffer being filled: here when the helper is idle, else through it.
  Result<void> write_gathered(platform::FileWriter& file);

  void wait_until_idle();
  std::string wait_idle();
  void run();

  static constexpr std::size_t first_hand_over = 64 * 1024;

  std::size_t capacity_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  // Buffers are left uninitialised: a page costs memory only once a file has filled it. Small ones
  // come in one allocation, so that the allocator's bookkeeping sits on one page instead of one
  // per buffer (with 128 writers of small files in flight, each such page was a page fault of its
  // own). Large ones stay apart: as one block of several MiB, each writer given up and made again
  // was mapped afresh, which cost a set of 512 KiB files twice the page faults.
  std::unique_ptr<std::byte[]> block_;
  std::array<Buffer, buffer_count> buffers_;
  std::size_t hand_over_at_ = first_hand_over;
  Buffer* current_ = nullptr;  // being filled by the caller
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Buffer*> free_;
  std::deque<Buffer*> full_;
  bool busy_ = false;
  bool stopping_ = false;
  bool inline_ = false;
  std::jthread worker_;  // last: it stops and joins before the members it uses go
};

}  // namespace ortavine::launcher
