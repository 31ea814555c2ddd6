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

  // The most buffers of `capacity` bytes a file of `size` bytes can fill: the pieces it is handed
  // over in, at most buffer_count. A writer limited to that many (limit_buffers) never makes more.
  static std::size_t buffers_for(std::uint64_t size, std::size_t capacity);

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

  // At most `count` buffers from now on, never fewer than are already made, nor more than
  // buffer_count. Large buffers are made only when first needed, so that a file smaller than
  // the whole stage costs only the buffers it fills; small ones all come at once, in one block.
  void limit_buffers(std::size_t count);
  std::size_t buffer_limit() const { return limit_; }
  std::size_t buffers_made() const { return made_; }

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

  // A free buffer: one made before, else a new one while under the limit, else the first that the
  // digest gives back.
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
  // own). Large ones stay apart, each made when first needed: as one block of several MiB, each
  // writer given up and made again was mapped afresh, which cost a set of 512 KiB files twice the
  // page faults.
  std::unique_ptr<std::byte[]> block_;
  std::array<Buffer, buffer_count> buffers_;
  std::size_t made_ = 0;              // buffers_[0, made_) have their memory
  std::size_t limit_ = buffer_count;  // and made_ never passes this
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
