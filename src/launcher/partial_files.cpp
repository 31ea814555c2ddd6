/*
 * Names, reads, writes and clears the files that let a broken-off download resume. Both paths come
 * from the expected digest alone, so a later attempt finds them without any record. A validator
 * taken from a response head is stored as plain text and read back later, while the range parser
 * tells where a partial answer starts. Failures to read or parse come back as nothing rather than
 * as errors. The cleanup at the end is separate: it walks the cache for leftover temporaries.
 */
#include "launcher/partial_files.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "launcher/cache.hpp"
#include "launcher/digest_text.hpp"
#include "platform/file_reader.hpp"
#include "platform/file_writer.hpp"

namespace ortavine::launcher {

namespace fs = std::filesystem;

std::string partial_name(std::string_view expected_digest) {
  // A digest that isn't one can never verify; its name still must not be a path.
  std::string lower = lowercase(expected_digest);
  return is_lower_hex_digest(lower) ? lower : sha256_text(expected_digest);
}

PartialFiles partial_files(const fs::path& dir, std::string_view expected_digest) {
  // Made as text and parsed once each: a game of many small files makes thousands of them.
  const std::string name = partial_name(expected_digest);
  // Joining with an empty name ends the text in a separator, so the digest can be appended as
  // plain text.
  fs::path::string_type stem = (dir / "").native();
  stem.append(name.begin(), name.end());  // hex digits only
  const auto with = [&stem](std::string_view extension) {
    fs::path::string_type text = stem;
    text.append(extension.begin(), extension.end());
    return fs::path(std::move(text));
  };
  return {with(".part"), with(".validator")};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::optional<std::string> read_validator(const fs::path& path) {
  auto reader = platform::FileReader::open(path, platform::FileReader::Links::Refuse);
  if (!reader) return std::nullopt;
  std::array<std::byte, 1024> bytes{};
  auto n = reader->read(bytes);
  // A full buffer may mean a longer file, so 1023 bytes are accepted and 1024 are refused rather
  // than cut short.
  if (!n || *n == 0 || *n == bytes.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), *n);
}

std::optional<std::string> validator_of(const net::ResponseHead& head) {
  if (auto etag = head.header("etag"); etag && !etag->empty() && !etag->starts_with("W/")) return etag;
  if (auto modified = head.header("last-modified"); modified && !modified->empty()) return modified;
  return std::nullopt;
}

Result<void> write_small_file(const fs::path& path, std::string_view text) {
  auto file = platform::FileWriter::open_partial(path, path, true);
  if (!file) return Error(file.error());
  if (auto written = file->write(std::as_bytes(std::span(text.data(), text.size()))); !written) {
    // A half-written text must not stay behind, since a later read would take it for a whole one.
    file->remove();
    return written;
  }
  return file->close();
}

std::optional<std::uint64_t> range_start(const net::ResponseHead& head) {
  auto range = head.header("content-range");
  if (!range || !range->starts_with("bytes ")) return std::nullopt;
  std::uint64_t first = 0;
  const char* begin = range->data() + 6;
  const auto [end, error] = std::from_chars(begin, range->data() + range->size(), first);
  if (error != std::errc() || end == begin || *end != '-') return std::nullopt;
  return first;
}

bool is_old_temporary_name(const std::string& name) {
  constexpr std::size_t suffix = 1 + 16 + 5;  // ".<hex>.part"
  // The shortest match has 24 characters: a dot, one character of name and the 22 of the suffix,
  // as in ".a.0123456789abcdef.part".
  if (name.size() < 1 + 1 + suffix || name.front() != '.' || !name.ends_with(".part")) return false;
  const std::string_view hex = std::string_view(name).substr(name.size() - suffix + 1, 16);
  return name[name.size() - suffix] == '.' && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void remove_old_temporaries(const fs::path& cache_dir, const std::vector<fs::path>& listed) {
  std::error_code error;
  std::vector<fs::path> found;
  const fs::path own = cache_dir / launcher_folder_name;
  // Paths are collected first and removed after the walk, so the directories don't change under
  // the iterator. An error ends the walk, but what was found by then is still removed.
  for (fs::recursive_directory_iterator it(cache_dir, error), end; !error && it != end; it.increment(error)) {
    if (it->path() == own) {
      it.disable_recursion_pending();  // the launcher's own files, never a leftover
      continue;
    }
    if (it->is_regular_file(error) && is_old_temporary_name(it->path().filename().string()))
      found.push_back(it->path());
  }
  for (const auto& path : found) {
    // A listed file whose own name fits the pattern is kept; the paths must match as spelled,
    // since nothing is normalised here.
    if (std::find(listed.begin(), listed.end(), path) == listed.end()) remove_quietly(path);
  }
}

}  // namespace ortavine::launcher
