#include "updater/signed_version.hpp"

#include <optional>
#include <string>

#include "updater/version.hpp"

namespace ortavine::updater {

namespace {

constexpr std::string_view version_field = "version:";

// The release document's reading of a version: leading "v"s dropped, then the strict parse.
std::optional<std::string> normal_form(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  auto version = Version::parse(text);
  if (!version) return std::nullopt;
  return version->to_string();
}

}  // namespace

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered_version) {
  std::optional<std::string_view> signed_version;
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    std::size_t end = trusted_comment.find('\t', start);
    if (end == std::string_view::npos) end = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, end - start);
    if (field.starts_with(version_field)) {
      // Two answers to one question: neither can be trusted over the other.
      if (signed_version) return Error(std::string("The signature names more than one release version"));
      signed_version = field.substr(version_field.size());
    }
    start = end + 1;
  }
  if (!signed_version) return {};
  if (normal_form(*signed_version) != offered_version) {
    return Error("The signature is for release version " + std::string(*signed_version) +
                 ", not for the offered version " + std::string(offered_version));
  }
  return {};
}

}  // namespace ortavine::updater
