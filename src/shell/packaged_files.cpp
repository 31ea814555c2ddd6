/*
 * Finds the packaged file for a request path and builds the headers it is answered with. The
 * lookup falls back to the index page, and the headers are then made from the file that was found,
 * not from the path that was asked for. Nothing is kept between calls.
 */
#include "shell/packaged_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "shell/bridge.hpp"

namespace ortavine::shell {

const PackagedFile* find_packaged_file(PackagedFiles files, std::string_view path) {
  auto by_path = [&](std::string_view wanted) -> const PackagedFile* {
    auto found =
        std::find_if(files.begin(), files.end(), [&](const PackagedFile& f) { return f.path == wanted; });
    // Points into the caller's table, not into a copy, so it is valid as long as that table is.
    return found == files.end() ? nullptr : &*found;
  };
  if (const auto* file = by_path(path)) return file;
  return by_path("/index.html");
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},    {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},        {"txt", "text/plain"},
      {"wasm", "application/wasm"}, {"xml", "application/xml"},
  }};
  // Only the last path segment is searched, so a dot in a directory name is no extension:
  // "/v1.2/readme" gets the default type, while "/assets/app.min.JS" yields "JS", then "js" and
  // "text/javascript".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : types) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::vector<std::pair<std::string, std::string>> packaged_file_headers(const PackagedFile& file) {
  // Uses the file's own path: a request for "/settings" that fell back to "/index.html" is
  // labelled "text/html".
  return {{"Content-Type", std::string(content_type_for(file.path))},
          {std::string(content_security_policy_header), std::string(trusted_page_policy)}};
}

}  // namespace ortavine::shell
