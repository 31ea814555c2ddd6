/*
 * Parses semantic versions strictly, writes them back and orders them. Version::parse cuts the
 * text into numbers, pre-release and build, and parse_number and parse_identifiers check the
 * pieces; the first failure ends the parse with its text. compare works on the parsed fields
 * through compare_lists and compare_identifier, which rely on identifiers not being empty, as
 * parse ensures. is_offered builds its decision on compare.
 */
#include "updater/version.hpp"

#include <charconv>

namespace ortavine::updater {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The checks run in this order so that each fault gets its own text, and from_chars then sees
// digits only. What can still fail there is the range: 18446744073709551615 is the largest value
// taken. A lone "0" is fine, "01" is not.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) return Error("empty " + std::string(what) + " version number");
  if (!is_digits(text)) return Error("invalid character in " + std::string(what) + " version number");
  if (text.size() > 1 && text[0] == '0')
    return Error("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Error("value of " + std::string(what) + " version number exceeds u64::MAX");
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> identifiers;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the text. After a trailing
    // dot, as in "rc.", `start` equals the size and the identifier comes out empty, so it is
    // refused.
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (identifier.empty()) return Error("empty identifier segment in " + what);
    for (char c : identifier) {
      if (!is_identifier_char(c)) return Error("unexpected character in " + what + " identifier");
    }
    // Only purely numeric pre-release identifiers are held to this: "01" fails, "0a" passes, and
    // build metadata may hold "007".
    if (pre_release && identifier.size() > 1 && identifier[0] == '0' && is_digits(identifier)) {
      return Error("invalid leading zero in pre-release identifier");
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  if (a_numeric && b_numeric) {
    // By value without converting, so numbers of any length compare correctly ("007" equals "7").
    const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size() - 1));
    const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size() - 1));
    // With leading zeros gone, more digits mean a larger number, so "10" beats "9"; at equal
    // length, text order is number order.
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, whatever its value: "99" comes
  // before "alpha".
  if (a_numeric) return std::strong_ordering::less;
  if (b_numeric) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto order = compare_identifier(a[i], b[i]); order != 0) return order;
  }
  // When the shared positions are equal the longer list is higher, so "rc" comes before "rc.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& identifiers) {
  std::string text;
  for (const auto& identifier : identifiers) {
    // An empty `text` marks the first identifier, which works because parsed identifiers are never
    // empty.
    if (!text.empty()) text += '.';
    text += identifier;
  }
  return text;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return Error(std::string("empty string, expected a semver version"));
  Version version;
  std::string_view rest = text;
  std::string_view build_text;
  std::string_view pre_text;
  bool has_build = false;
  bool has_pre = false;
  // The plus is cut off before the dash is looked for, since build metadata may contain hyphens:
  // "1.0.0+a-b" has no pre-release. Cutting at the first dash then leaves later ones inside it, so
  // "1.0.0-rc-1" gives "rc-1".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos) {
      return Error("unexpected end of input while parsing " + std::string(names[i + 1]) + " version number");
    }
    const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i == 2 && part.find('.') != std::string_view::npos) {
      return Error(std::string("unexpected character '.' after patch version number"));
    }
    auto number = parse_number(part, names[i]);
    if (!number) return Error(number.error());
    *fields[i] = *number;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  // The flag, not the text, decides: "1.0.0-" has an empty pre-release part, which must fail
  // rather than count as none.
  if (has_pre) {
    auto identifiers = parse_identifiers(pre_text, true);
    if (!identifiers) return Error(identifiers.error());
    version.pre_release = std::move(*identifiers);
  }
  if (has_build) {
    auto identifiers = parse_identifiers(build_text, false);
    if (!identifiers) return Error(identifiers.error());
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string Version::to_string() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + join(pre_release);
  if (!build.empty()) text += "+" + join(build);
  return text;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto order = compare_lists(a.pre_release, b.pre_release); order != 0) return order;
  // The build part breaks ties, so "1.2.0+8" is offered to a launcher at "1.2.0+7".
  return compare_lists(a.build, b.build);
}

bool is_offered(const Version& current, const Version& release, bool allow_downgrades) {
  const auto order = compare(release, current);
  // Equal precedence can still hide a different spelling of a build number ("7" and "007").
  if (allow_downgrades) return order != 0 || release.to_string() != current.to_string();
  return order > 0;
}

}  // namespace ortavine::updater
