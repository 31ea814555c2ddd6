// What a download keeps between attempts: the part it has received so far and the validator of
// the answer it came from, and the leftovers of earlier launchers in the game cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "platform/result.hpp"

namespace ortavine::launcher {

// The data an entry's download has received so far, and the validator (ETag or Last-Modified) of
// the server's answer it came from. Named after the expected digest: short whatever the game
// file's name, and the same for the next call that wants the same file.
struct PartialFiles {
  std::filesystem::path data;
  std::filesystem::path validator;
};

PartialFiles partial_files(const std::filesystem::path& dir, std::string_view expected_digest);

// The name both are given, without its extension (".part", ".validator").
std::string partial_name(std::string_view expected_digest);

void remove_quietly(const std::filesystem::path& path);

std::optional<std::string> read_validator(const std::filesystem::path& path);

// What If-Range can carry: a strong ETag, or else the Last-Modified date. A weak ETag can't guard a
// range, and without either a later call can't tell whether the file changed, so it starts over.
std::optional<std::string> validator_of(const net::ResponseHead& head);

Result<void> write_small_file(const std::filesystem::path& path, std::string_view text);

// The first byte of a 206 answer's range ("bytes 100-199/200" gives 100).
std::optional<std::uint64_t> range_start(const net::ResponseHead& head);

// Files a version of the launcher that wrote temporary files beside their destination may have left
// in the game cache: ".<name>.<16 hex digits>.part".
bool is_old_temporary_name(const std::string& name);

void remove_old_temporaries(const std::filesystem::path& cache_dir,
                            const std::vector<std::filesystem::path>& listed);

}  // namespace ortavine::launcher
