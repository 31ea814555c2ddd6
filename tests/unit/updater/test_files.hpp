// Helpers for the updater's tests: throwaway folders, minisign keys and signatures made by the real
// minisign program, and ZIP archives written with libarchive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ortavine::test {

// A new empty folder below the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string base64(std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::vector<std::uint8_t> bytes_of(std::string_view text);

// A minisign key pair made by `minisign -G` in `dir`.
struct MinisignKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey;  // base64 of the public key file, as the updater's setting takes it
};
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs `file` with `minisign -S` (legacy: `-l`) and answers base64 of the .minisig file. The
// trusted comment may hold tabs, but no single quote.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          std::string_view trusted_comment = "release for tests");

// Signs `bytes` after writing them to a file in `dir`.
std::string minisign_sign_bytes(const MinisignKey& key, const std::filesystem::path& dir,
                                std::string_view bytes, bool legacy = false,
                                std::string_view trusted_comment = "release for tests");

// A ZIP archive in memory. Entries: name and content; a name ending in "/" is a folder; a content
// beginning with "->" makes a symbolic link to the rest.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// Every path below `dir`, relative to it, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& dir);

}  // namespace ortavine::test
