// Release versions: semantic versions read strictly, written back in normal form, and the rule that
// decides whether a release is offered to the running launcher.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // MAJOR.MINOR.PATCH[-pre][+build], numbers without leading zeros; the failure text says what was
  // wrong and where.
  static Result<Version> parse(std::string_view text);

  // The normal form, e.g. "1.2.0-rc.1+7".
  std::string to_string() const;
};

// Semantic Versioning precedence, then the build part (none lowest, identifiers as in the
// pre-release part, the longer list higher when all compared are equal).
std::strong_ordering compare(const Version& a, const Version& b);

// Whether `release` is offered to a launcher at `current`: when it is greater, or with
// `allow_downgrades` whenever it differs.
bool is_offered(const Version& current, const Version& release, bool allow_downgrades);

}  // namespace ortavine::updater
