// The content server's update manifest: its records, the strict reader, and fetching it with the
// error texts that the update check and the download share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

struct FileEntry {
  std::string path;  // relative, as the manifest gives it; checked by resolve_cache_path before use
  std::string hash;  // expected digest, compared byte for byte with compute_file_hash
  std::uint64_t size = 0;

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string version;
  std::vector<FileEntry> files;

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest document. Either record may be an object (members in any order, unknown members
// ignored, none twice, none missing) or an array of its member values in order; `size` is a
// non-negative integer that fits in 64 bits; only white space may follow the document. The error
// says what was wrong, names the record ("struct Manifest", "struct FileEntry") where one was
// expected, and ends with " at line L column C".
Result<Manifest> parse_manifest(std::string_view text);

// GETs <origin>/manifest.json and reads it, whatever the status of the answer.
// Errors: "Failed to fetch manifest: " when no answer came, "Failed to parse manifest: " when the
// body broke off or isn't a manifest, each followed by the client's description.
Result<Manifest> fetch_manifest(net::HttpClient& client, std::string_view origin);

// The cache file of every entry, in order, or an error naming the first manifest path that
// resolve_cache_path refuses: "Failed to resolve file path: "<path>" leads outside the game cache".
Result<std::vector<std::filesystem::path>> resolve_entries(const std::filesystem::path& cache_dir,
                                                           const Manifest& manifest);

}  // namespace ortavine::launcher
