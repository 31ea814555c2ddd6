// The release document an update endpoint answers with, read strictly, with the publication date
// in RFC 3339 form and the release file picked for a platform key.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "updater/version.hpp"

namespace ortavine::updater {

// A point in time as RFC 3339 writes it, kept with its own offset so it is written back as sent.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;

  // "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5+02:00"; the failure text says what is missing.
  static Result<DateTime> parse(std::string_view text);
  // Fraction without trailing zeros, "Z" for a zero offset.
  std::string to_string() const;
};

// A JSON body as received, and the first member name that one of its objects gave twice (a
// document with one is refused as ambiguous).
struct JsonBody {
  nlohmann::ordered_json value;
  std::string duplicate_member;
};

// Parses any JSON text; the failure text is the JSON parser's.
Result<JsonBody> parse_json_body(std::string_view text);

struct ReleaseFile {
  std::string url;
  std::string signature;
};

struct ReleaseDocument {
  Version version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Present when the document had `platforms`; then `file` is not used.
  std::optional<std::map<std::string, ReleaseFile, std::less<>>> platforms;
  ReleaseFile file;

  // Reads a parsed JSON body; the failure text is the reader's.
  static Result<ReleaseDocument> read(const JsonBody& body);

  // The release file for `platform_key` (exact match when `platforms` is there), else
  // "the platform `<key>` was not found on the response `platforms` object".
  Result<ReleaseFile> file_for(std::string_view platform_key) const;
};

}  // namespace ortavine::updater
