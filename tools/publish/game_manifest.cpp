/*
 * Turns a game folder into the tree a static host serves, in two phases. The first walks the
 * folder, collects every entry and refuses links, names that clash when letter case is ignored and
 * paths that published_name_problem objects to, all before the output folder is touched. The
 * second copies the files into staging folders, builds the manifest and chunk indexes from those
 * copies, and then swaps everything in by renames: files, chunks, manifest. Both phases report the
 * first problem they meet as an Error and stop there.
 */
#include "game_manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "case_folding.hpp"
#include "launcher/cache.hpp"
#include "launcher/chunk_index.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace ortavine::publish {

namespace fs = std::filesystem;

namespace {

// Changes A to Z only ('A' is 65, plus 32 gives 'a', 97), so the result does not depend on the
// locale and UTF-8 bytes above 0x7F pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower;
}

bool reserved_device_name(std::string_view component) {
  // Windows treats these as devices whatever the extension: "nul.txt" is the NUL device too.
  const std::string stem = ascii_lower(component.substr(0, component.find('.')));
  static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  // The length test comes first, so stem[3] exists when it is read. "com1" to "com9" and "lpt1" to
  // "lpt9" match; "com0" and "com10" do not.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

std::string describe(const fs::path& path) { return launcher::quoted_form(path.string()); }

}  // namespace

// Runs its checks from the whole path down to single characters and returns the text of the first
// that fails. The text is worded to follow "Refused <name>: ", as publish_manifest puts it.
std::optional<std::string> published_name_problem(std::string_view path) {
  // Tested first because the JSON library throws when it is asked to write a string that is not
  // UTF-8.
  if (!platform::is_utf8(path)) return "the name is not valid UTF-8, which a manifest can't carry";
  // "/cache" is only a root to resolve against: what counts is whether a path comes back, and the
  // path itself is dropped.
  if (!launcher::resolve_cache_path("/cache", path)) {
    return "the launcher refuses it (empty, absolute, with \":\" or a \"..\" component)";
  }
  for (const char c : path) {
    // Where char is signed, the first byte of "é" (0xC3) is negative and would pass for a control
    // character below 0x20; the cast prevents that.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
    switch (c) {
      case '\\':
        return "\"\\\" separates folders on Windows and in URLs, so it would name another file";
      case '?':
      case '#':
        return "\"" + std::string(1, c) + "\" would end the path of the file's URL";
      case '%':
        return "\"%\" would be read as an escape in the file's URL";
      case '<':
      case '>':
      case '"':
      case '|':
      case '*':
        return "\"" + std::string(1, c) + "\" is not allowed in Windows file names";
      default:
        break;
    }
  }
  std::size_t start = 0;
  // With `<=` the empty part after a final "/" is visited too. For "a/b" the components are "a"
  // (start 0, end 1) and "b" (start 2, end 3); start then becomes 4, past the size of 3, and the
  // loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // The test for empty also guards back(), which needs at least one character. "." is exempt
    // since it names the current folder and would otherwise count as a trailing dot.
    if (!component.empty() && component != "." && (component.back() == '.' || component.back() == ' ')) {
      return "Windows drops a trailing dot or space from \"" + std::string(component) + "\"";
    }
    if (reserved_device_name(component)) {
      return "\"" + std::string(component) + "\" is a reserved device name on Windows";
    }
    start = end + 1;
  }
  // A web view percent-encodes these in a URL's path and the game scheme matches names as they
  // stand, so a game page could never ask for such a file by name: it would download, then get 403.
  constexpr std::string_view cant_request = "a game page can't request it by name: its URL would carry ";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return std::string(cant_request) + "the letters beyond ASCII percent-encoded";
    }
    if (c == ' ' || c == '`' || c == '{' || c == '}' || c == '^') {
      return std::string(cant_request) + "\"" + std::string(1, c) + "\" percent-encoded";
    }
  }
  return std::nullopt;
}

Result<ManifestSummary> publish_manifest(const fs::path& game_dir, std::string_view version,
                                         const fs::path& out_dir) {
  std::error_code error;
  const auto game_status = fs::status(game_dir, error);
  if (error)
    return Error("Failed to read game folder " + describe(game_dir) + ": " + platform::os_error_text(error));
  if (!fs::is_directory(game_status)) {
    return Error("Failed to read game folder " + describe(game_dir) + ": " +
                 platform::errno_error_text(ENOTDIR));
  }
  // Links and ".." are resolved in both folders, because the comparisons below look at path
  // components only and would miss a nested folder reached by another route.
  const fs::path game_root = fs::canonical(game_dir, error);
  if (error)
    return Error("Failed to read game folder " + describe(game_dir) + ": " + platform::os_error_text(error));
  // The output folder may not exist yet, so weakly_canonical resolves just the part that does.
  // absolute comes first because a relative path of which nothing exists would stay relative and
  // could not be compared with game_root.
  const fs::path out_root = fs::weakly_canonical(fs::absolute(out_dir), error);
  if (error)
    return Error("Failed to use output folder " + describe(out_dir) + ": " + platform::os_error_text(error));
  // Compares whole components, not characters: with the game in /srv/game, /srv/game/out is inside
  // it but /srv/game-out is not. Reaching the end of game_root means all of it is a prefix of the
  // output folder, which covers the two being the same folder.
  const auto game_end =
      std::mismatch(game_root.begin(), game_root.end(), out_root.begin(), out_root.end()).first;
  if (game_end == game_root.end()) {
    return Error("Failed to use output folder " + describe(out_dir) +
                 ": it lies inside the game folder, so it would be published with the game");
  }
  const fs::path served = out_root / "files";
  // The same test the other way round: with output in /srv, a game in /srv/files/demo would be
  // moved aside and deleted with the old files folder.
  if (std::mismatch(served.begin(), served.end(), game_root.begin(), game_root.end()).first == served.end()) {
    return Error("Failed to use output folder " + describe(out_dir) +
                 ": the game folder lies inside its files folder, which publishing replaces");
  }

  // Gather and check every name first: a refused name must stop the run before anything is written.
  struct Entry {
    // Relative to the game folder with "/" on every platform, the form the manifest and the name
    // checks use.
    std::string relative;
    bool folder = false;
  };
  std::vector<Entry> entries_found;
  fs::recursive_directory_iterator walk(game_root, error);
  if (error)
    return Error("Failed to read game folder " + describe(game_dir) + ": " + platform::os_error_text(error));
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) break;
    const fs::path& entry = walk->path();
    const std::string relative = entry.lexically_relative(game_root).generic_string();
    // Looks at the entry itself; a status that follows links would report the target's type and
    // the link would go unnoticed.
    const auto status = walk->symlink_status(error);
    if (error) {
      return Error("Failed to read " + describe(relative) + ": " + platform::os_error_text(error));
    }
    if (fs::is_symlink(status)) {
      return Error("Refused " + describe(relative) +
                   ": it is a link; the manifest lists regular files only, so copy what it points to");
    }
    if (fs::is_directory(status)) {
      // Folders are kept for the letter case check alone, where a file "data" must clash with a
      // folder "Data". They never enter the manifest.
      entries_found.push_back({relative, true});
      continue;
    }
    if (!fs::is_regular_file(status)) {
      return Error("Refused " + describe(relative) + ": not a regular file");
    }
    entries_found.push_back({relative, false});
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish as if the
  // walk were complete. Without this test a partly read game would be published.
  if (error)
    return Error("Failed to read game folder " + describe(game_dir) + ": " + platform::os_error_text(error));
  // Orders by bytes, so "B.txt" comes before "a.txt". This gives the manifest its order and makes
  // the run report the same clash whatever order the file system lists names in.
  std::sort(entries_found.begin(), entries_found.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });

  // Windows, and a macOS disk, take names that are equal when letter case is ignored for one file:
  // two such files would share one cache file there, and one of them would never be up to date.
  // Two such folders merely become one, which is harmless unless their files meet, as above.
  std::map<std::string, const Entry*> by_folded_name;
  for (const Entry& entry : entries_found) {
    // emplace keeps the entry already there, so `clash` is the earlier of the two. "Img/a.png" and
    // "img/A.png" both fold to "img/a.png" and are refused, though the folders "Img" and "img"
    // pass. The map points into entries_found, which must not change from here on.
    auto [clash, fresh] = by_folded_name.emplace(case_folded(entry.relative), &entry);
    if (!fresh && !(entry.folder && clash->second->folder)) {
      return Error("Refused " + describe(entry.relative) + ": Windows can't tell it from " +
                   describe(clash->second->relative) + " (they differ in letter case only)");
    }
  }

  std::vector<std::string> paths;
  for (const Entry& entry : entries_found) {
    // A folder's name is still checked as part of the path of each file in it; an empty folder is
    // not published, so its name doesn't matter.
    if (entry.folder) continue;
    if (auto problem = published_name_problem(entry.relative)) {
      return Error("Refused " + describe(entry.relative) + ": " + *problem);
    }
    paths.push_back(entry.relative);
  }

  fs::create_directories(out_root, error);
  if (error) {
    return Error("Failed to create output folder " + describe(out_dir) + ": " +
                 platform::os_error_text(error));
  }
  // The process id keeps the temporary names of runs going on at the same time apart. They lie
  // inside out_root so that the final renames stay on one file system.
  const std::string tag = std::to_string(::getpid());
  const fs::path staging = out_root / (".files-new-" + tag);
  const fs::path previous = out_root / (".files-old-" + tag);
  const fs::path files_dir = out_root / "files";
  // The chunk indexes are replaced alongside the files, so that only current files have one.
  const fs::path chunks_staging = out_root / (".chunks-new-" + tag);
  const fs::path chunks_previous = out_root / (".chunks-old-" + tag);
  const fs::path chunks_dir = out_root / "chunks";
  // Clears what an earlier run with the same process id may have left; otherwise its files would
  // be published along with the new ones.
  fs::remove_all(staging, error);
  fs::remove_all(chunks_staging, error);
  fs::create_directories(chunks_staging, error);
  if (error) {
    return Error("Failed to create output folder " + describe(out_dir) + ": " +
                 platform::os_error_text(error));
  }

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  ManifestSummary summary;
  // Used for failures while the new trees are still in staging. A cleanup that fails is not
  // reported, so the caller sees the original reason.
  auto fail = [&](std::string text) -> Result<ManifestSummary> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    fs::remove_all(chunks_staging, ignored);
    return Error(std::move(text));
  };
  for (const std::string& relative : paths) {
    const fs::path source = game_root / fs::path(relative);
    const fs::path copy = staging / fs::path(relative);
    fs::create_directories(copy.parent_path(), error);
    if (error)
      return fail("Failed to create directory for " + describe(relative) + ": " +
                  platform::os_error_text(error));
    fs::copy_file(source, copy, error);
    if (error) return fail("Failed to copy " + describe(relative) + ": " + platform::os_error_text(error));
    // The digest and size are those of the copy, so the manifest describes exactly what is served.
    auto hash = launcher::compute_file_hash(copy);
    if (!hash) return fail(describe(relative) + ": " + hash.error());
    const auto size = fs::file_size(copy, error);
    if (error) return fail("Failed to read " + describe(relative) + ": " + platform::os_error_text(error));
    // Named after the digest: every entry with this content shares the one index.
    const fs::path index_path = chunks_staging / *hash;
    // Two files with equal content have the same digest, so the second finds the index already
    // there and summary.indexes counts it once, while files and bytes count both.
    if (size >= launcher::smallest_indexed_file && !fs::exists(index_path)) {
      auto index = launcher::index_file(copy);
      if (!index) return fail("Failed to index " + describe(relative) + ": " + index.error());
      std::ofstream out(index_path, std::ios::binary | std::ios::trunc);
      out << launcher::write_chunk_index(*index);
      // Forces buffered data out, so that a full disk shows in the stream's state before it is
      // tested.
      out.flush();
      if (!out)
        return fail("Failed to write the chunk index of " + describe(relative) + ": " +
                    platform::last_os_error_text());
      ++summary.indexes;
    }
    // A list made only of pairs that start with a string becomes a JSON object, here with its keys
    // in the order given.
    entries.push_back({{"path", relative}, {"hash", *hash}, {"size", size}});
    ++summary.files;
    summary.bytes += size;
  }

  const nlohmann::ordered_json manifest = {{"version", std::string(version)}, {"files", std::move(entries)}};
  // Written in full under another name and renamed at the end, so a client never fetches half a
  // manifest.
  const fs::path manifest_tmp = out_root / (".manifest.json.tmp-" + tag);
  {
    std::ofstream out(manifest_tmp, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2) << '\n';
    out.flush();
    if (!out) return fail("Failed to write manifest: " + platform::last_os_error_text());
  }

  const bool had_files = fs::exists(files_dir, error);
  // The old tree has to move aside first, since a folder can't be renamed onto one that has
  // contents. It is kept until the new manifest is in place.
  if (had_files) {
    fs::rename(files_dir, previous, error);
    if (error) return fail("Failed to replace the files folder: " + platform::os_error_text(error));
  }
  fs::rename(staging, files_dir, error);
  if (error) {
    std::error_code ignored;
    // Puts the old files back, so that they still match the old manifest, which has not been
    // touched.
    if (had_files) fs::rename(previous, files_dir, ignored);
    fs::remove(manifest_tmp, ignored);
    return fail("Failed to replace the files folder: " + platform::os_error_text(error));
  }
  // The indexes go in place before the manifest that names their files; an index missing for a
  // moment only costs a launcher the whole file.
  const bool had_chunks = fs::exists(chunks_dir, error);
  if (had_chunks) fs::rename(chunks_dir, chunks_previous, error);
  // Skipped when the old chunks could not be moved aside, which also keeps that first error for
  // the report.
  if (!error) fs::rename(chunks_staging, chunks_dir, error);
  if (error) {
    std::error_code ignored;
    fs::remove(manifest_tmp, ignored);
    fs::remove_all(chunks_staging, ignored);
    return Error("Failed to replace the chunks folder: " + platform::os_error_text(error));
  }
  if (had_chunks) fs::remove_all(chunks_previous, error);
  fs::rename(manifest_tmp, out_root / "manifest.json", error);
  if (error) return Error("Failed to write manifest: " + platform::os_error_text(error));
  if (had_files) fs::remove_all(previous, error);
  return summary;
}

}  // namespace ortavine::publish
