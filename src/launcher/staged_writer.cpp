#include "launcher/staged_writer.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "launcher/cache.hpp"
#include "launcher/digest_text.hpp"
#include "platform/file_reader.hpp"

namespace ortavine::launcher {

namespace {

// Looked up once: naming the digest at each file's start would search the provider tables anew.
const EVP_MD* sha256() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::size_t StagedWriter::capacity_for(std::uint64_t size) {
  constexpr std::size_t smallest = 16 * 1024;
  std::size_t capacity = smallest;
  while (capacity < size && capacity < largest_buffer) capacity *= 2;
  return capacity;
}

StagedWriter::StagedWriter(std::size_t capacity)
    : capacity_(std::clamp<std::size_t>(capacity, 1, largest_buffer)),
      context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  // Below what the C library hands out from its heap rather than mapping on its own (128 KiB).
  constexpr std::size_t one_block_limit = 128 * 1024;
  if (buffer_count * capacity_ > one_block_limit) return;  // made one by one, when needed
  block_.reset(new std::byte[buffer_count * capacity_]);
  for (std::size_t i = 0; i < buffer_count; ++i) {
    buffers_[i].start = block_.get() + i * capacity_;
    free_.push_back(&buffers_[i]);
  }
  made_ = buffer_count;
}

std::size_t StagedWriter::buffers_for(std::uint64_t size, std::size_t capacity) {
  capacity = std::clamp<std::size_t>(capacity, 1, largest_buffer);
  // The same pieces as add() hands over: small ones first, each twice the last, up to a buffer.
  std::size_t piece = std::min(first_hand_over, capacity);
  std::size_t count = 1;
  for (std::uint64_t held = piece; held < size && count < buffer_count; ++count) {
    piece = std::min(2 * piece, capacity);
    held += piece;
  }
  return count;
}

void StagedWriter::limit_buffers(std::size_t count) {
  limit_ = std::clamp<std::size_t>(std::max(count, made_), 1, buffer_count);
}

StagedWriter::~StagedWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool StagedWriter::begin() {
  if (!context_ || EVP_DigestInit_ex(context_.get(), sha256(), nullptr) != 1) return false;
  hand_over_at_ = std::min(first_hand_over, capacity_);
  return true;
}

Result<void> StagedWriter::add(std::span<const std::byte> bytes, platform::FileWriter& file) {
  while (!bytes.empty()) {
    // A full buffer goes on only once more bytes follow: a file that fits in one buffer (most
    // small files) is then digested and written by finish() without the helper thread.
    if (current_ != nullptr && current_->length == hand_over_at_) {
      // Small pieces first, so that the digest of a small file is never far behind its last
      // byte; larger ones later, so that a large file costs few hand-overs.
      hand_over_at_ = std::min(2 * hand_over_at_, capacity_);
      if (auto written = pass_on(file); !written) return written;
    }
    if (current_ == nullptr) current_ = take_free();
    const std::size_t n = std::min(bytes.size(), hand_over_at_ - current_->length);
    std::memcpy(current_->data() + current_->length, bytes.data(), n);
    current_->length += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

Result<void> StagedWriter::write_gathered(platform::FileWriter& file) {
  if (current_ == nullptr) return {};
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = full_.empty() && !busy_;
  }
  if (!idle) return pass_on(file);
  // Nothing is with the helper (a small file, most often): digesting here costs less than waking
  // it and waiting for it, which on a busy machine means waiting for a core.
  Buffer* buffer = std::exchange(current_, nullptr);
  EVP_DigestUpdate(context_.get(), buffer->data(), buffer->length);
  auto written = file.write(std::span<const std::byte>(buffer->data(), buffer->length));
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);
  return written;
}

Result<std::string> StagedWriter::finish(platform::FileWriter& file) {
  auto written = write_gathered(file);
  auto digest = wait_idle();
  if (!written) return Error(written.error());
  return digest;
}

void StagedWriter::abandon() {
  if (current_ != nullptr) {
    std::lock_guard lock(mutex_);
    free_.push_back(current_);
    current_ = nullptr;
  }
  wait_until_idle();
}

Result<void> StagedWriter::flush(platform::FileWriter& file) {
  auto written = write_gathered(file);
  wait_until_idle();
  return written;
}

Result<std::uint64_t> StagedWriter::begin_from(const std::filesystem::path& kept,
                                               const CancelSignal& cancel) {
  if (!begin()) return Error("SHA-256 is not available");
  auto reader = platform::FileReader::open(kept, platform::FileReader::Links::Refuse);
  if (!reader) return Error(reader.error());
  std::vector<std::byte> chunk(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel.cancelled()) return Error(std::string(hashing_cancelled));
    auto n = reader->read(chunk);
    if (!n) return Error(n.error());
    if (*n == 0) return total;
    EVP_DigestUpdate(context_.get(), chunk.data(), *n);
    total += *n;
  }
}

std::string StagedWriter::digest_so_far() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy.get(), bytes.data(), &length);
  return lower_hex(bytes.data(), length);
}

void StagedWriter::digest_one(std::unique_lock<std::mutex>& lock) {
  Buffer* buffer = full_.front();
  full_.pop_front();
  busy_ = true;
  lock.unlock();
  EVP_DigestUpdate(context_.get(), buffer->data(), buffer->length);
  lock.lock();
  free_.push_back(buffer);
  busy_ = false;
  changed_.notify_all();
}

template <class Done>
void StagedWriter::help_until(std::unique_lock<std::mutex>& lock, Done done) {
  while (!done()) {
    if (!full_.empty() && !busy_) {
      digest_one(lock);
    } else {
      changed_.wait(lock);
    }
  }
}

StagedWriter::Buffer* StagedWriter::take_free() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && made_ < limit_) {
    Buffer& buffer = buffers_[made_];
    buffer.storage.reset(new std::byte[capacity_]);
    buffer.start = buffer.storage.get();
    ++made_;
    buffer.length = 0;
    return &buffer;
  }
  help_until(lock, [this] { return !free_.empty(); });
  Buffer* buffer = free_.back();
  free_.pop_back();
  buffer->length = 0;
  return buffer;
}

Result<void> StagedWriter::pass_on(platform::FileWriter& file) {
  Buffer* buffer = current_;
  current_ = nullptr;
  const std::span<const std::byte> bytes(buffer->data(), buffer->length);
  if (!worker_.joinable() && !inline_) {
    // Started with the first hand-over, so that a writer that only ever sees small files costs
    // no thread.
    try {
      worker_ = std::jthread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: digest on the caller's thread
    }
  }
  if (inline_) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    free_.push_back(buffer);
    return file.write(bytes);
  }
  {
    std::lock_guard lock(mutex_);
    full_.push_back(buffer);
  }
  changed_.notify_all();
  return file.write(bytes);
}

void StagedWriter::wait_until_idle() {
  std::unique_lock lock(mutex_);
  help_until(lock, [this] { return full_.empty() && !busy_; });
}

std::string StagedWriter::wait_idle() {
  wait_until_idle();
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), bytes.data(), &length);
  return lower_hex(bytes.data(), length);
}

void StagedWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || (!full_.empty() && !busy_); });
    if (!full_.empty() && !busy_) {
      digest_one(lock);
    } else if (stopping_) {
      return;
    }
  }
}
}  // namespace ortavine::launcher
