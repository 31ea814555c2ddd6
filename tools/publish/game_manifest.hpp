// Publishing a game build: the update manifest and the files/ tree that a static HTTPS host serves,
// with every name checked against what the launcher accepts on every platform it runs on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ortavine::publish {

// Why a file's path (relative, "/"-separated) can't be published, or nothing when it can.
// Besides what the launcher's cache refuses, this refuses what would reach a different file on
// Windows or through the URL of the file ("\", "?", "#", "%", reserved device names, ...).
std::optional<std::string> published_name_problem(std::string_view path);

struct ManifestSummary {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t indexes = 0;  // chunk indexes written
};

// Copies every regular file under `game_dir` to `out_dir`/files/ and writes `out_dir`/manifest.json
// (files sorted by path, with SHA-256 and size of the copy), and for every file of at least
// smallest_indexed_file bytes its chunk index as `out_dir`/chunks/<SHA-256>. The previous files/ and
// chunks/ trees are replaced and manifest.json is written last, so a host never lists a file that
// is not there yet. Anything
// else in `out_dir` is left alone. Links, special files and refused names fail the whole run before
// anything is written.
Result<ManifestSummary> publish_manifest(const std::filesystem::path& game_dir, std::string_view version,
                                         const std::filesystem::path& out_dir);

}  // namespace ortavine::publish
