#include "launcher/cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "launcher/printable.hpp"
#include "platform/file_reader.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

Result<fs::path> get_cache_dir(const shell::AppHandle& app) {
  auto app_dir = app.app_data_dir();
  if (!app_dir) return Error("Failed to get app data dir: " + app_dir.error());
  fs::path cache_dir = *app_dir / "game_cache";
  if (auto created = platform::create_dir_all(cache_dir); !created) {
    return Error("Failed to create cache dir: " + created.error());
  }
  return cache_dir;
}

namespace {

std::atomic<std::uint64_t> bytes_hashed = 0;

Result<std::string> file_digest(const fs::path& path, const std::function<bool()>* go_on) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return Error("Failed to read file: " + reader.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error("Failed to read file: SHA-256 is not available");
  }
  // 1 MiB: large enough that the digest, not the system calls, sets the pace.
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    if (go_on != nullptr && !(*go_on)())
      return Error("Failed to read file: " + std::string(hashing_cancelled));
    auto got = reader->read(buffer);
    if (!got) return Error("Failed to read file: " + got.error());
    if (*got == 0) break;
    bytes_hashed += *got;
    EVP_DigestUpdate(context.get(), buffer.data(), *got);
  }
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest.data(), &length);

  static constexpr char hex[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 0xf];
  }
  return text;
}

// Whether a first path component reaches the launcher's own folder. Windows ignores letter case and
// drops trailing dots and spaces from a name.
bool names_launcher_folder(std::string_view component) {
#ifdef _WIN32
  while (!component.empty() && (component.back() == '.' || component.back() == ' '))
    component.remove_suffix(1);
  return component.size() == launcher_folder_name.size() &&
         std::equal(component.begin(), component.end(), launcher_folder_name.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
#else
  return component == launcher_folder_name;
#endif
}

#ifdef _WIN32
// Windows also reaches a folder through its 8.3 short name ("ORTAVI~1"), which no rule on the
// text can foresee: a first component with a "~" is compared with the launcher's folder on disk.
bool short_name_of_launcher_folder(const fs::path& cache_dir, std::string_view component) {
  if (component.find('~') == std::string_view::npos) return false;
  std::error_code error;
  const fs::path named = cache_dir / fs::path(std::u8string(component.begin(), component.end()));
  return fs::equivalent(named, cache_dir / launcher_folder_name, error) && !error;
}
#endif

// A real directory at `path`: anything else there is removed first (a link only as a link).
Result<void> real_directory(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (!error && fs::exists(status) && !fs::is_directory(status)) {
    fs::remove(path, error);
    if (error) return Error(platform::os_error_text(error));
  }
  return platform::create_dir_all(path);
}

}  // namespace

Result<fs::path> launcher_folder(const fs::path& cache_dir, std::string_view sub) {
  fs::path folder = cache_dir / launcher_folder_name;
  if (auto made = real_directory(folder); !made) return Error(made.error());
  if (sub.empty()) return folder;
  folder /= sub;
  if (auto made = real_directory(folder); !made) return Error(made.error());
  return folder;
}

Result<std::string> compute_file_hash(const fs::path& path) { return file_digest(path, nullptr); }

std::uint64_t file_bytes_hashed() { return bytes_hashed.load(); }

Result<std::string> compute_file_hash(const fs::path& path, const CancelSignal& cancel) {
  const std::function<bool()> go_on = [&cancel] { return !cancel.cancelled(); };
  return file_digest(path, &go_on);
}

Result<std::string> compute_file_hash(const fs::path& path, const std::function<bool()>& go_on) {
  return file_digest(path, &go_on);
}

std::optional<fs::path> resolve_cache_path(const fs::path& cache_dir, std::string_view manifest_path) {
  if (manifest_path.empty()) return std::nullopt;
  if (manifest_path.front() == '/' || manifest_path.front() == '\\') return std::nullopt;
  // ":" covers drive letters ("C:x", "C:/x") and alternate data streams ("x:stream") alike.
  if (manifest_path.find(':') != std::string_view::npos) return std::nullopt;
  // A NUL would cut the path short at the system call; no real file name holds one.
  if (manifest_path.find('\0') != std::string_view::npos) return std::nullopt;

#ifdef _WIN32
  constexpr std::string_view separators = "/\\";
#else
  constexpr std::string_view separators = "/";
#endif
  bool first_name = true;
  std::size_t start = 0;
  while (start <= manifest_path.size()) {
    std::size_t end = manifest_path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = manifest_path.size();
    const std::string_view component = manifest_path.substr(start, end - start);
    if (component == "..") return std::nullopt;
    // "a//b" and "./b" name what "a/b" and "b" name, so the first real name is the one that counts.
    if (first_name && !component.empty() && component != ".") {
      if (names_launcher_folder(component)) return std::nullopt;
#ifdef _WIN32
      if (short_name_of_launcher_folder(cache_dir, component)) return std::nullopt;
#endif
      first_name = false;
    }
    start = end + 1;
  }
  return cache_dir / fs::path(std::u8string(manifest_path.begin(), manifest_path.end()));
}

namespace {

void append_hex(std::string& out, std::uint32_t value, bool pad_to_two) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), hex[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  if (pad_to_two && digits.size() < 2) digits.insert(digits.begin(), '0');
  out += digits;
}

// One character of the quoted form; surrogates and every other unprintable code point get \u{...}.
void append_quoted(std::string& out, char32_t c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (printable(c)) {
        platform::append_utf8(out, c);
      } else {
        out += "\\u{";
        append_hex(out, static_cast<std::uint32_t>(c), false);
        out += "}";
      }
  }
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [c, length] = platform::decode_utf8(text);
    if (length == 0) {
      // Not valid UTF-8 (a Linux file name may hold any bytes): the byte itself.
      out += "\\x";
      append_hex(out, static_cast<std::uint8_t>(text.front()), true);
      text.remove_prefix(1);
      continue;
    }
    append_quoted(out, c);
    text.remove_prefix(length);
  }
  out += "\"";
  return out;
}

std::string quoted_form(std::u16string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A Windows file name may hold a lone surrogate; only a proper pair makes one code point.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[++i] - 0xdc00);
    }
    append_quoted(out, c);
  }
  out += "\"";
  return out;
}

Result<std::string> get_cache_info(const shell::AppHandle& app) {
  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());

  // The names as the system holds them: bytes on Linux, UTF-16 (lone surrogates possible) on Windows.
  const auto quoted = [](const fs::path& path) {
#ifdef _WIN32
    const std::wstring& name = path.native();
    return quoted_form(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
#else
    return quoted_form(path.native());
#endif
  };
  std::string report = "Cache directory: " + quoted(*cache_dir) + "\n";

  std::error_code error;
  [[maybe_unused]] const auto status = fs::status(*cache_dir, error);
  if (error) return report + "Cache directory does not exist\n";

  fs::directory_iterator entries(*cache_dir, error);
  if (error) return report + "Error reading directory: " + platform::os_error_text(error) + "\n";

  report += "Files in cache:\n";
  // A listing that breaks off part-way keeps the lines made so far.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().filename() == launcher_folder_name) continue;
    report += "  - " + quoted(entries->path().filename()) + "\n";
  }
  return report;
}

}  // namespace ortavine::launcher
