#include "launcher/cache.hpp"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/file_reader.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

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

Result<std::string> compute_file_hash(const fs::path& path) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return Error("Failed to read file: " + reader.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return Error("Failed to read file: SHA-256 is not available");
  }
  // 1 MiB: large enough that the digest, not the system calls, sets the pace.
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) return Error("Failed to read file: " + got.error());
    if (*got == 0) break;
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
  std::size_t start = 0;
  while (start <= manifest_path.size()) {
    std::size_t end = manifest_path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = manifest_path.size();
    if (manifest_path.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return cache_dir / fs::path(std::u8string(manifest_path.begin(), manifest_path.end()));
}

namespace {

bool printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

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

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not valid UTF-8 (a Linux file name may hold any bytes): each byte of the bad sequence.
      for (std::int32_t b = start; b < i; ++b) {
        out += "\\x";
        append_hex(out, bytes[b], true);
      }
      continue;
    }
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
          out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(c), false);
          out += "}";
        }
    }
  }
  out += "\"";
  return out;
}

Result<std::string> get_cache_info(const shell::AppHandle& app) {
  auto cache_dir = get_cache_dir(app);
  if (!cache_dir) return Error(cache_dir.error());

  const auto native = [](const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  std::string report = "Cache directory: " + quoted_form(native(*cache_dir)) + "\n";

  std::error_code error;
  [[maybe_unused]] const auto status = fs::status(*cache_dir, error);
  if (error) return report + "Cache directory does not exist\n";

  fs::directory_iterator entries(*cache_dir, error);
  if (error) return report + "Error reading directory: " + platform::os_error_text(error) + "\n";

  report += "Files in cache:\n";
  // A listing that breaks off part-way keeps the lines made so far.
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    report += "  - " + quoted_form(native(entries->path().filename())) + "\n";
  }
  return report;
}

}  // namespace ortavine::launcher
