/*
 * Turns an update endpoint's JSON answer into a typed release and picks the file to download from
 * it. parse_json_body builds the value and notes a repeated member name; ReleaseDocument::read
 * then refuses such a body, checks the types of the members it knows, and only afterwards
 * interprets the version, date and URLs. file_for answers from the finished document by platform
 * key. Failures come back as text in a Result, with the JSON parser's exceptions caught here.
 * DateTime stands on its own, parsing and writing a timestamp without converting it to UTC.
 */
#include "updater/release.hpp"

#include <cstdio>
#include <set>
#include <vector>

#include "net/url.hpp"
#include "platform/json_depth.hpp"

namespace ortavine::updater {

namespace {

using Json = nlohmann::ordered_json;

// Names the JSON type found, with the value itself for scalars, for use in error texts: the number
// 5 gives "integer `5`". Arrays and objects give just a word, so a large document is not echoed
// back. dump() quotes strings and escapes control characters, which keeps the message on one line.
std::string type_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + type_text(value) + ", expected " + std::string(expected);
}

// A member that must be a string when present; absent gives nullopt, and so does null when allowed.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name,
                                                   bool null_allowed) {
  const auto member = object.find(name);
  if (member == object.end()) return std::optional<std::string>();
  if (member->is_null() && null_allowed) return std::optional<std::string>();
  if (!member->is_string()) {
    // Only the member's own name goes into the text, so for an entry under `platforms` it reads
    // "at `url`" without the platform key.
    return Error(invalid_type(*member, null_allowed ? "a string or null" : "a string") + " at `" +
                 std::string(name) + "`");
  }
  return std::optional<std::string>(member->get<std::string>());
}

// Builds the file for a document without `platforms`, where both members are required. The URL is
// parsed only to refuse a malformed one early; its text is stored as sent, and the signature is
// not decoded here.
Result<ReleaseFile> read_file_members(std::optional<std::string> url, std::optional<std::string> signature) {
  if (!url) return Error(std::string("the `url` field was not set on the updater response"));
  if (!signature) return Error(std::string("the `signature` field was not set on the updater response"));
  if (auto parsed = net::parse_url(*url); !parsed) return Error(parsed.error());
  return ReleaseFile{*url, *signature};
}

// Reads exactly `count` ASCII digits and moves `at` past them. On failure `at` stays put, but
// `value` may already hold part of the number, so callers must give up rather than use it. Signs
// and spaces are refused: "+5" is not a two-digit number.
bool read_digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

// Moves `at` only on a match, so calls can be chained with read_digits through ||, where the first
// failure ends the chain.
bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// `month` must be 1 to 12, since it indexes the table directly; parse checks that before calling.
// By the leap rule February 2000 has 29 days (divisible by 400), and February 1900 has 28
// (divisible by 100 but not 400).
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Walks the text once from left to right with `at` as the cursor, each part starting where the
// previous one stopped. "2024-05-01T10:00:00.5+02:00" ends with hour 10, nanosecond 500000000 and
// offset_minutes 120: the fields keep the local time as written, and the offset is not applied to
// them.
Result<DateTime> DateTime::parse(std::string_view text) {
  DateTime t;
  std::size_t at = 0;
  if (!read_digits(text, at, 4, t.year) || !expect(text, at, '-') || !read_digits(text, at, 2, t.month) ||
      !expect(text, at, '-') || !read_digits(text, at, 2, t.day)) {
    return Error(std::string("the date is not in the form YYYY-MM-DD"));
  }
  if (t.month < 1 || t.month > 12) return Error(std::string("the month is out of range"));
  if (t.day < 1 || t.day > days_in_month(t.year, t.month))
    return Error(std::string("the day is out of range"));
  // Needed before text[at] is read below; a bare date such as "2024-05-01" ends here.
  if (at == text.size()) return Error(std::string("a time is required after the date"));
  if (text[at] != 'T' && text[at] != 't')
    return Error(std::string("the date and time must be separated by 'T'"));
  ++at;
  if (!read_digits(text, at, 2, t.hour) || !expect(text, at, ':') || !read_digits(text, at, 2, t.minute) ||
      !expect(text, at, ':') || !read_digits(text, at, 2, t.second)) {
    return Error(std::string("the time is not in the form HH:MM:SS"));
  }
  if (t.hour > 23) return Error(std::string("the hour is out of range"));
  if (t.minute > 59) return Error(std::string("the minute is out of range"));
  // A leap second written as 60 is refused too.
  if (t.second > 59) return Error(std::string("the second is out of range"));
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Beyond nanoseconds the digits can't be kept; they are read and dropped.
      if (digits < 9) t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return Error(std::string("a fraction of a second needs at least one digit"));
    // Scales a short fraction up to nanoseconds: ".5" leaves 5 after one digit, and eight more
    // multiplications by ten make it 500000000. `digits` also counts the dropped ones, so with
    // nine or more the loop does not run.
    for (std::size_t i = digits; i < 9; ++i) t.nanosecond *= 10;
  }
  if (at >= text.size()) return Error(std::string("an offset (Z or +HH:MM) is required after the time"));
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    int hours = 0;
    int minutes = 0;
    if (!read_digits(text, at, 2, hours) || !expect(text, at, ':') || !read_digits(text, at, 2, minutes)) {
      return Error(std::string("the offset is not in the form +HH:MM"));
    }
    if (hours > 23 || minutes > 59) return Error(std::string("the offset is out of range"));
    // "-05:30" gives -(5 * 60 + 30) = -330. "-00:00" gives 0, the same as "Z", and is written back
    // as "Z".
    t.offset_minutes = sign * (hours * 60 + minutes);
  } else {
    return Error(std::string("an offset (Z or +HH:MM) is required after the time"));
  }
  if (at != text.size()) return Error(std::string("unexpected characters after the offset"));
  return t;
}

std::string DateTime::to_string() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                second);
  std::string text = buffer;
  if (nanosecond != 0) {
    // Padding to nine digits keeps the place value: 50000000 prints as "050000000" and is trimmed
    // to "05". The value is not zero here, so trimming stops before the string is empty.
    std::snprintf(buffer, sizeof buffer, "%09u", static_cast<unsigned>(nanosecond));
    std::string fraction = buffer;
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  if (offset_minutes == 0) {
    text += "Z";
  } else {
    // The sign is taken off first because / and % on a negative number would both give negative
    // parts: -330 becomes 330, then "-05:30".
    const int minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    text += buffer;
  }
  return text;
}

// Parses with a callback that watches nesting and member names while the value is built. A
// recorded repetition does not stop the parse; it travels in the JsonBody because the finished
// value no longer shows it.
Result<JsonBody> parse_json_body(std::string_view text) {
  JsonBody body;
  // One set of member names per open object, to notice a name given twice.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  // Thrown by the callback to leave the parser at once. It does not derive from Json::exception,
  // so it passes that handler and reaches its own.
  struct TooDeep {};
  const Json::parser_callback_t track = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // With a limit of n, n nested containers pass, since the innermost has n - 1 around it; one
    // more is refused.
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers around this one.
    if (opens && static_cast<std::size_t>(depth) >= platform::max_json_depth) throw TooDeep{};
    // Arrays get no set, yet back() is still right for a key: names occur only directly inside an
    // object, and finished objects have been popped. In {"a":{"b":1},"b":2} the two "b" land in
    // different sets.
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && body.duplicate_member.empty()) {
      const auto& name = parsed.get_ref<const std::string&>();
      auto& names = open_objects.back();
      if (!names.insert(name).second) body.duplicate_member = name;
    }
    // Returning false would drop the element from the result.
    return true;
  };
  try {
    body.value = Json::parse(text.begin(), text.end(), track);
  } catch (const Json::exception& error) {
    return Error(std::string(error.what()));
  } catch (const TooDeep&) {
    // Everything before this point read as JSON, so the first bracket past the limit is the one.
    const auto at = platform::find_too_deep(text).value_or(platform::TextPosition{});
    return Error("parse error at line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                 ": " + platform::too_deep_text());
  }
  return body;
}

Result<ReleaseDocument> ReleaseDocument::read(const JsonBody& body) {
  const Json& json = body.value;
  if (!body.duplicate_member.empty()) return Error("duplicate field `" + body.duplicate_member + "`");
  if (!json.is_object()) return Error(invalid_type(json, "a release document object"));

  // Types first, for every member the document may have.
  const auto version_member = json.find("version");
  const auto name_member = json.find("name");
  // `name` is accepted in place of `version`, but both together are refused, even with equal
  // values.
  if (version_member != json.end() && name_member != json.end()) {
    return Error(std::string("duplicate field `version`"));
  }
  const auto version_it = version_member != json.end() ? version_member : name_member;
  if (version_it == json.end()) return Error(std::string("missing field `version`"));
  if (!version_it->is_string()) return Error(invalid_type(*version_it, "a string") + " at `version`");
  auto notes = optional_string(json, "notes", true);
  if (!notes) return Error(notes.error());
  auto pub_date = optional_string(json, "pub_date", true);
  if (!pub_date) return Error(pub_date.error());
  auto url = optional_string(json, "url", false);
  if (!url) return Error(url.error());
  auto signature = optional_string(json, "signature", false);
  if (!signature) return Error(signature.error());
  const auto platforms_it = json.find("platforms");
  // A null `platforms` counts as absent, which makes the top-level `url` and `signature` required.
  const bool has_platforms = platforms_it != json.end() && !platforms_it->is_null();
  if (has_platforms && !platforms_it->is_object()) {
    return Error(invalid_type(*platforms_it, "a map or null") + " at `platforms`");
  }

  ReleaseDocument document;
  // The view points into the string held by `body`, so trimming copies nothing. "v1.2.3" reaches
  // Version::parse as "1.2.3".
  std::string_view version_text = version_it->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = Version::parse(version_text);
  if (!version) return Error(version.error());
  document.version = std::move(*version);
  document.notes = std::move(*notes);

  // This tests the inner optional; the Result around it was checked above. An absent or null date
  // leaves pub_date empty, while a malformed one refuses the whole document.
  if (*pub_date) {
    auto date = DateTime::parse(**pub_date);
    if (!date) return Error("invalid value for `pub_date`: " + date.error());
    document.pub_date = *date;
  }

  if (has_platforms) {
    // Done before the loop so that an empty `platforms` object still gives a map: file_for then
    // reports the platform as not found instead of returning the unset `file`.
    document.platforms.emplace();
    // Entries are checked whichever platform is asked for later, so one broken entry refuses the
    // document. Top-level `url` and `signature` had their types checked above but are not kept in
    // this branch.
    for (const auto& [key, entry] : platforms_it->items()) {
      if (!entry.is_object())
        return Error(invalid_type(entry, "a platform object") + " at `platforms." + key + "`");
      auto entry_url = optional_string(entry, "url", false);
      if (!entry_url) return Error(entry_url.error());
      auto entry_signature = optional_string(entry, "signature", false);
      if (!entry_signature) return Error(entry_signature.error());
      if (!*entry_url) return Error("missing field `url` at `platforms." + key + "`");
      if (!*entry_signature) return Error("missing field `signature` at `platforms." + key + "`");
      if (auto parsed = net::parse_url(**entry_url); !parsed) return Error(parsed.error());
      (*document.platforms)[key] = ReleaseFile{**entry_url, **entry_signature};
    }
  } else {
    auto file = read_file_members(std::move(*url), std::move(*signature));
    if (!file) return Error(file.error());
    document.file = std::move(*file);
  }
  return document;
}

// Without `platforms` the single file is returned whatever the key is. With it, std::less<> lets
// the map be searched by string_view without building a string.
Result<ReleaseFile> ReleaseDocument::file_for(std::string_view platform_key) const {
  if (!platforms) return file;
  const auto entry = platforms->find(platform_key);
  if (entry == platforms->end()) {
    return Error("the platform `" + std::string(platform_key) +
                 "` was not found on the response `platforms` object");
  }
  return entry->second;
}

}  // namespace ortavine::updater
