#include "launcher/game_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher/cache.hpp"
#include "platform/file_reader.hpp"
#include "platform/os_error.hpp"
#include "shell/bridge.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

namespace {

// Read ahead before answering, so that a target that can't be read (a directory) fails while a
// 404 can still be given; files up to this size are answered from memory in one go.
constexpr std::size_t first_chunk_size = 64 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<ContentType, 15> content_types{{
    {"html", "text/html"},
    {"js", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
}};

constexpr std::string_view octet_stream = "application/octet-stream";

void log_failure(std::string_view text) {
  std::string line = "Error handling game protocol: ";
  line += text;
  line += '\n';
  // One write, so that lines of requests failing at the same time don't interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Both paths canonical: compared by whole components, so /cache2 is not inside /cache.
bool lies_within(const fs::path& path, const fs::path& dir) {
  auto [in_dir, in_path] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return in_dir == dir.end();
}

// Every answer carries the trusted pages' policy: whatever the game window shows, a game page or an
// empty error page, it holds the bridge.
std::vector<std::pair<std::string, std::string>> policy_headers() {
  return {{std::string(shell::content_security_policy_header), std::string(shell::trusted_page_policy)}};
}

shell::SchemeResponse refused() { return shell::SchemeResponse{403, policy_headers(), nullptr}; }

// The file that was opened and checked, served from the chunk read ahead and then from the open
// handle, never more than the length announced with the answer.
class FileBody : public shell::BodySource {
 public:
  FileBody(platform::FileReader reader, std::vector<std::byte> first_chunk, std::uint64_t length)
      : reader_(std::move(reader)), first_chunk_(std::move(first_chunk)), length_(length), left_(length) {}

  Result<std::size_t> read(std::span<std::byte> buffer) override {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    if (want == 0) return 0;
    std::size_t got = 0;
    if (offset_ < first_chunk_.size()) {
      got = std::min(want, first_chunk_.size() - offset_);
      std::memcpy(buffer.data(), first_chunk_.data() + offset_, got);
      offset_ += got;
      if (offset_ == first_chunk_.size()) first_chunk_ = {};
    } else {
      auto more = reader_.read(buffer.first(want));
      if (!more) {
        // The status has gone out already; the failure can only cut the body short and be logged.
        log_failure(more.error());
        return Error(more.error());
      }
      got = *more;
    }
    left_ -= got;
    return got;
  }

  std::optional<std::uint64_t> length() const override { return length_; }

 private:
  platform::FileReader reader_;
  std::vector<std::byte> first_chunk_;
  std::size_t offset_ = 0;
  std::uint64_t length_;
  std::uint64_t left_;
};

}  // namespace

std::string_view game_request_path(std::string_view uri) {
  // Past "scheme:" and an authority ("//host"), up to the query or fragment.
  const std::size_t colon = uri.find(':');
  if (colon != std::string_view::npos && uri.find_first_of("/?#") > colon) uri.remove_prefix(colon + 1);
  if (uri.starts_with("//")) {
    const std::size_t path_start = uri.find_first_of("/?#", 2);
    uri.remove_prefix(path_start == std::string_view::npos ? uri.size() : path_start);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  while (uri.starts_with('/')) uri.remove_prefix(1);
  return uri;
}

std::string_view game_content_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // No ".", or only a leading one (".hidden"), or the name ".." itself: no extension.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return octet_stream;
  const std::string_view extension = file_name.substr(dot + 1);
  if (extension.empty()) return octet_stream;
  const auto found =
      std::find_if(content_types.begin(), content_types.end(),
                   [extension](const ContentType& entry) { return entry.extension == extension; });
  return found == content_types.end() ? octet_stream : found->type;
}

Result<shell::SchemeResponse> handle_game_protocol(const shell::AppHandle& app,
                                                   const shell::SchemeRequest& request) {
  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());

  const std::string_view path = game_request_path(request.uri);
  // A NUL would end the name early at the system call; no file in the cache has one.
  if (path.find('\0') != std::string_view::npos) return refused();
  const fs::path target = *cache_dir / fs::path(std::u8string(path.begin(), path.end()));

  std::error_code error;
  const fs::path canonical_cache = fs::canonical(*cache_dir, error);
  if (error) return Error(platform::os_error_text(error));
  const fs::path canonical_target = fs::canonical(target, error);
  if (error) return refused();
  if (!lies_within(canonical_target, canonical_cache)) return refused();
  // The launcher's own folder (partial downloads, the cache's lock) holds no file of the game.
  if (lies_within(canonical_target, canonical_cache / launcher_folder_name)) return refused();

  auto reader = platform::FileReader::open(canonical_target);
  if (!reader) return Error(reader.error());
  // The name may have been pointed elsewhere between the check and the open: what counts is
  // where the file that is open now lives.
  auto opened = reader->path();
  if (!opened) return Error(opened.error());
  if (!lies_within(*opened, canonical_cache) ||
      lies_within(*opened, canonical_cache / launcher_folder_name)) {
    return refused();
  }

  auto size = reader->size();
  if (!size) return Error(size.error());
  std::vector<std::byte> first_chunk(first_chunk_size);
  auto got = reader->read(first_chunk);
  if (!got) return Error(got.error());
  first_chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*got, *size)));
  first_chunk.shrink_to_fit();

  shell::SchemeResponse response;
  response.status = 200;
  const std::u8string name = target.filename().u8string();
  response.headers = {{"Content-Type", std::string(game_content_type(std::string(name.begin(), name.end())))},
                      {"Access-Control-Allow-Origin", "*"}};
  for (auto& header : policy_headers()) response.headers.push_back(std::move(header));
  response.body = std::make_unique<FileBody>(std::move(*reader), std::move(first_chunk), *size);
  return response;
}

void game_protocol_handler(shell::AppHandle& app, shell::SchemeRequest request,
                           std::unique_ptr<shell::SchemeResponder> responder) {
  // The pool's tasks are copyable functions; the request and its one-shot responder ride along.
  struct Job {
    shell::SchemeRequest request;
    std::unique_ptr<shell::SchemeResponder> responder;
  };
  auto job = std::make_shared<Job>(Job{std::move(request), std::move(responder)});
  app.spawn([&app, job] {
    Result<shell::SchemeResponse> answer = Error(std::string());
    try {
      answer = handle_game_protocol(app, job->request);
    } catch (const std::exception& exception) {
      answer = Error(std::string(exception.what()));
    }
    if (answer) {
      job->responder->respond(std::move(*answer));
      return;
    }
    log_failure(answer.error());
    job->responder->respond(shell::SchemeResponse{404, policy_headers(), nullptr});
  });
}

}  // namespace ortavine::launcher
