// The page files built into the program, served at the app origin: lookup by path with the
// fallback to index.html, and the content type of each file by its extension.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ortavine::shell {

struct PackagedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b.js", ...
  std::span<const unsigned char> data;
};

using PackagedFiles = std::span<const PackagedFile>;

// The file for a request path (query and fragment already removed); a path that is not packaged
// (including "/") gets "/index.html". Null only when index.html itself is missing.
const PackagedFile* find_packaged_file(PackagedFiles files, std::string_view path);

// "text/html", "text/javascript", ... by the path's extension (case-insensitive);
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

// The headers of the answer with `file`, in order: its content type and the trusted pages' policy.
std::vector<std::pair<std::string, std::string>> packaged_file_headers(const PackagedFile& file);

}  // namespace ortavine::shell
