#include "launcher/download.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "launcher/cache.hpp"
#include "launcher/manifest.hpp"
#include "platform/file_writer.hpp"
#include "platform/folders.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

namespace {

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = hex[bytes[i] >> 4];
    text[2 * i + 1] = hex[bytes[i] & 0xf];
  }
  return text;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gathers a body into large buffers. Each full buffer is handed to a helper thread for SHA-256 and
// written to the file on the calling thread at the same time, so the digest runs beside the
// download instead of after it, and the file gets few large writes instead of one per TLS record.
// A fixed set of buffers bounds the memory however large the file; a slow digest holds back the
// receiver rather than piling up data.
class StagedWriter {
 public:
  StagedWriter() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    for (auto& buffer : buffers_) free_.push_back(&buffer);
  }
  ~StagedWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  StagedWriter(const StagedWriter&) = delete;
  StagedWriter& operator=(const StagedWriter&) = delete;

  // Starts a new file and a new digest; the previous file must have been finished.
  bool begin() {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) return false;
    hand_over_at_ = first_hand_over;
    if (!worker_.joinable() && !inline_) {
      try {
        worker_ = std::jthread([this] { run(); });
      } catch (const std::system_error&) {
        inline_ = true;  // no thread to be had: digest on the caller's thread
      }
    }
    return true;
  }

  Result<void> add(std::span<const std::byte> bytes, platform::FileWriter& file) {
    while (!bytes.empty()) {
      if (current_ == nullptr) current_ = take_free();
      const std::size_t n = std::min(bytes.size(), hand_over_at_ - current_->length);
      std::memcpy(current_->bytes.data() + current_->length, bytes.data(), n);
      current_->length += n;
      bytes = bytes.subspan(n);
      if (current_->length == hand_over_at_) {
        // Small pieces first, so that the digest of a small file is never far behind its last
        // byte; larger ones later, so that a large file costs few hand-overs.
        hand_over_at_ = std::min(2 * hand_over_at_, current_->bytes.size());
        if (auto written = pass_on(file); !written) return written;
      }
    }
    return {};
  }

  // Writes what is still gathered, waits for the digest and returns it as lowercase hex.
  Result<std::string> finish(platform::FileWriter& file) {
    auto written = current_ != nullptr ? pass_on(file) : Result<void>{};
    auto digest = wait_idle();
    if (!written) return Error(written.error());
    return digest;
  }

  // Drops whatever is gathered (the download failed); the helper is idle afterwards.
  void abandon() {
    if (current_ != nullptr) {
      std::lock_guard lock(mutex_);
      free_.push_back(current_);
      current_ = nullptr;
    }
    (void)wait_idle();
  }

 private:
  struct Buffer {
    std::vector<std::byte> bytes = std::vector<std::byte>(512 * 1024);
    std::size_t length = 0;
  };

  // Digests the oldest handed-over buffer on the calling thread. Called with the lock held, when
  // there is one and no one else is digesting; the lock is let go while the digest runs.
  void digest_one(std::unique_lock<std::mutex>& lock) {
    Buffer* buffer = full_.front();
    full_.pop_front();
    busy_ = true;
    lock.unlock();
    EVP_DigestUpdate(context_.get(), buffer->bytes.data(), buffer->length);
    lock.lock();
    free_.push_back(buffer);
    busy_ = false;
    changed_.notify_all();
  }

  // Waits until `done`; meanwhile, when the helper thread is not digesting (on a busy machine it
  // may not get a core), the caller digests in its place rather than sit idle.
  template <class Done>
  void help_until(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      if (!full_.empty() && !busy_) {
        digest_one(lock);
      } else {
        changed_.wait(lock);
      }
    }
  }

  Buffer* take_free() {
    std::unique_lock lock(mutex_);
    help_until(lock, [this] { return !free_.empty(); });
    Buffer* buffer = free_.back();
    free_.pop_back();
    buffer->length = 0;
    return buffer;
  }

  // Both the digest and the write only read the buffer, so they may run at once; the buffer comes
  // back to the free list once digested, and only this thread takes from that list.
  Result<void> pass_on(platform::FileWriter& file) {
    Buffer* buffer = current_;
    current_ = nullptr;
    const std::span<const std::byte> bytes(buffer->bytes.data(), buffer->length);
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

  std::string wait_idle() {
    {
      std::unique_lock lock(mutex_);
      help_until(lock, [this] { return full_.empty() && !busy_; });
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), bytes.data(), &length);
    return lower_hex(bytes.data(), length);
  }

  void run() {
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

  static constexpr std::size_t first_hand_over = 64 * 1024;

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  std::array<Buffer, 6> buffers_;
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

// One entry's download: the body goes to a temporary file beside the cache file and through SHA-256
// on the way, and takes the cache file's place only if the digest is the manifest's.
Result<void> download_entry(net::HttpClient& client, StagedWriter& staged, std::string_view origin,
                            const FileEntry& entry, const fs::path& target) {
  if (!staged.begin()) return Error("Failed to verify " + entry.path + ": SHA-256 is not available");
  std::optional<platform::FileWriter> file;

  const net::HeadHandler on_head = [&](const net::ResponseHead& head) -> Result<void> {
    // An error page is not the file: refuse it before anything is written.
    if (head.status < 200 || head.status > 299) {
      return Error("Failed to download " + entry.path + ": " + net::describe_status(head.status, head.url));
    }
    auto created = platform::FileWriter::create_beside(target);
    if (!created) return Error("Failed to write file: " + created.error());
    file.emplace(std::move(*created));
    return {};
  };
  const net::BodySink sink = [&](std::span<const std::byte> piece) -> Result<void> {
    if (auto added = staged.add(piece, *file); !added) return Error("Failed to write file: " + added.error());
    return {};
  };

  const std::string address = std::string(origin) + "/files/" + entry.path;
  auto response = client.get_streamed(address, on_head, sink);
  if (!response) {
    staged.abandon();
    switch (response.error().kind) {
      case net::HttpError::Kind::Aborted:
        return Error(response.error().description);
      case net::HttpError::Kind::Body:
        return Error("Failed to read bytes: " + response.error().description);
      default:
        return Error("Failed to download " + entry.path + ": " + response.error().description);
    }
  }
  if (!file) return Error("Failed to write file: the response ended before it began");
  auto digest = staged.finish(*file);
  if (!digest) return Error("Failed to write file: " + digest.error());
  const std::string& actual = *digest;

  if (!same_digest(actual, entry.hash)) {
    // `file` goes out of scope uncommitted and takes the temporary file with it.
    return Error("Failed to verify " + entry.path + ": the manifest gives the digest " + entry.hash +
                 " but the downloaded file has " + actual);
  }
  if (auto committed = file->commit(); !committed) return Error("Failed to write file: " + committed.error());
  return {};
}

}  // namespace

DownloadProgress make_progress(std::uint64_t current, std::uint64_t total, std::string file) {
  DownloadProgress progress{current, total, std::move(file), 0.0f};
  progress.percent = static_cast<float>(current) / static_cast<float>(total) * 100.0f;
  return progress;
}

std::string progress_json(const DownloadProgress& progress) {
  char number[64];
  const auto written = std::to_chars(number, number + sizeof number, progress.percent);
  std::string percent(number, written.ptr);
  if (percent.find_first_of(".en") == std::string::npos)
    percent += ".0";  // "n": nan and inf stay as they are
  return "{\"current\":" + std::to_string(progress.current) + ",\"total\":" + std::to_string(progress.total) +
         ",\"file\":" + nlohmann::json(progress.file).dump() + ",\"percent\":" + percent + "}";
}

Result<void> download_updates(shell::AppHandle& app, std::string_view origin,
                              const net::ClientOptions& client_options) {
  net::HttpClient client(client_options);
  auto manifest = fetch_manifest(client, origin);
  if (!manifest) return Error(manifest.error());

  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());
  auto paths = resolve_entries(*cache_dir, *manifest);
  if (!paths) return Error(paths.error());

  StagedWriter staged;
  const std::uint64_t total = manifest->files.size();
  for (std::uint64_t current = 1; current <= total; ++current) {
    const FileEntry& entry = manifest->files[current - 1];
    const fs::path& target = (*paths)[current - 1];

    auto cached = compute_file_hash(target);
    if (!cached || *cached != entry.hash) {
      if (auto made = platform::create_dir_all(target.parent_path()); !made) {
        return Error("Failed to create directory: " + made.error());
      }
      if (auto downloaded = download_entry(client, staged, origin, entry, target); !downloaded) {
        return downloaded;
      }
    }
    app.emit("update-progress", progress_json(make_progress(current, total, entry.path)));
  }
  return {};
}

}  // namespace ortavine::launcher
