/*
 * Reads the update manifest's JSON into records in one pass, without building a JSON tree, and
 * maps its entries to cache files. parse_manifest feeds the text through an iterator that counts
 * lines and columns into a shared Tracker, while the JSON library sends events to a reader. The
 * reader's stack of open objects and arrays decides which field the next value fills. An event
 * that returns false ends the parse, and the reader's first failure becomes the error text, with a
 * position from the Tracker.
 */
#include "launcher/manifest.hpp"

#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "launcher/cache.hpp"
#include "platform/json_depth.hpp"

namespace ortavine::launcher {

namespace {

using json = nlohmann::json;

// Where the reader is in the text: the line and the column of the last character it took.
struct Position {
  std::size_t line = 1;
  // Zero means that nothing of the line has been taken yet, so a line's first character is at
  // column 1. Columns count bytes: a two-byte UTF-8 letter moves this by two.
  std::size_t column = 0;
};

struct Tracker {
  Position current;
  Position previous;
  bool last_was_digit = false;
  // A number is only known to be complete once the character after it has been read, unless the
  // text ends with it; either way its last digit is here.
  const Position& number_end() const { return last_was_digit ? current : previous; }
  // Saves the old position before moving on, which is what number_end falls back to. In `[7]` the
  // number's event comes after `]` has been taken: current is column 3, previous is column 2, and
  // the 7 is reported at column 2.
  void take(char c) {
    previous = current;
    last_was_digit = c >= '0' && c <= '9';
    if (c == '\n') {
      ++current.line;
      current.column = 0;
    } else {
      ++current.column;
    }
  }
};

// Hands the text to the JSON reader one character at a time and counts lines and columns on the
// way, since the reader's events carry no position of their own.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The tracker is held by pointer so that copies of the iterator count into the same one. Each
  // character must be stepped over once only, or it would be counted twice.
  TrackingIterator(const char* at, Tracker* tracker) : at_(at), tracker_(tracker) {}
  reference operator*() const { return *at_; }
  // Counting happens on the step, not on the read, so looking at a character again does not move
  // the position.
  TrackingIterator& operator++() {
    tracker_->take(*at_);
    ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  Tracker* tracker_;
};

// The values double as bit numbers in Level::seen: Version is bit 0 and Size is bit 4, so a
// complete manifest object has seen == 3 and a complete entry 28. Unknown never sets a bit.
enum class Member { Version, Files, Path, Hash, Size, Unknown };

// What kind of value the next event fills.
enum class Slot { Manifest, Files, Entry, Version, Path, Hash, Size, Skip };

// What an open bracket stands for. Both records have an object and an array form; Skip covers
// whatever is nested inside an ignored member, at any depth.
enum class Frame { ManifestObject, ManifestArray, FilesArray, EntryObject, EntryArray, Skip };

struct Level {
  Frame frame;
  std::size_t index = 0;             // arrays: the element that comes next
  unsigned seen = 0;                 // objects: members read so far, one bit per Member
  Member pending = Member::Unknown;  // objects: the member whose value comes next
};

// Callers accept a skipped value before they ask for this text, so the default case stands for the
// version, path and hash slots.
std::string expected_text(Slot slot) {
  switch (slot) {
    case Slot::Manifest:
      return "struct Manifest";
    case Slot::Entry:
      return "struct FileEntry";
    case Slot::Files:
      return "a sequence";
    case Slot::Size:
      return "u64";
    default:
      return "a string";
  }
}

// Each value handler asks current_slot what is due, checks slot_ok, then stores, ignores or
// refuses the value. A scalar is finished at once through after_value, whereas an object or array
// pushes a Level and is finished by its end event. Fields go straight into manifest_, so after a
// failure it is left partly filled and must not be used.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  ManifestReader(Manifest& manifest, Tracker& tracker) : manifest_(manifest), tracker_(tracker) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    return scalar(std::string("boolean `") + (value ? "true" : "false") + "`");
  }

  bool number_unsigned(number_unsigned_t value) override { return unsigned_value(value); }

  bool number_integer(number_integer_t value) override {
    // Only negative integers come here, and "-0", which is zero.
    if (value >= 0) return unsigned_value(static_cast<std::uint64_t>(value));
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    if (slot == Slot::Skip) return after_value();
    const std::string shown = "integer `" + std::to_string(value) + "`";
    // A negative size has the right type but lies outside the range, hence "invalid value"; in any
    // other slot an integer is the wrong type.
    if (slot == Slot::Size) return fail("invalid value: " + shown + ", expected u64", tracker_.number_end());
    return fail("invalid type: " + shown + ", expected " + expected_text(slot), tracker_.number_end());
  }

  bool number_float(number_float_t, const string_t& raw) override {
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    if (slot == Slot::Skip) return after_value();
    // The reader hands integers beyond 64 bits over as floating point; they are integers all the same.
    const bool integral = raw.find_first_of(".eE") == string_t::npos;
    // For size, 18446744073709551616 (one past the largest 64-bit value) is an integer out of
    // range, while 1e3 contains an `e` and is refused below as floating point, although its value
    // is whole.
    if (integral && slot == Slot::Size) {
      return fail("invalid value: integer `" + raw + "`, expected u64", tracker_.number_end());
    }
    return fail(std::string("invalid type: ") + (integral ? "integer `" : "floating point `") + raw +
                    "`, expected " + expected_text(slot),
                tracker_.number_end());
  }

  bool string(string_t& value) override {
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    switch (slot) {
      case Slot::Version:
        manifest_.version = std::move(value);
        break;
      case Slot::Path:
        // back() is this entry: it was appended when its object or array opened.
        manifest_.files.back().path = std::move(value);
        break;
      case Slot::Hash:
        manifest_.files.back().hash = std::move(value);
        break;
      case Slot::Skip:
        break;
      default:
        // dump() quotes and escapes the text, so a quote or line break inside it can't garble the
        // message.
        return fail("invalid type: string " + json(value).dump() + ", expected " + expected_text(slot));
    }
    return after_value();
  }

  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override {
    if (!room_for_level()) return false;
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    switch (slot) {
      case Slot::Manifest:
        stack_.push_back({Frame::ManifestObject});
        return true;
      case Slot::Entry:
        // Appended before its members arrive, because they are written through files.back(). An
        // object inside an ignored member gets a Skip frame instead and adds no entry.
        manifest_.files.emplace_back();
        stack_.push_back({Frame::EntryObject});
        return true;
      case Slot::Skip:
        stack_.push_back({Frame::Skip});
        return true;
      default:
        return fail("invalid type: map, expected " + expected_text(slot));
    }
  }

  // Refuses a repeated member at its name, before the value is read. Only known names are tracked:
  // an unknown member may repeat, and names inside a skipped object are not looked at.
  bool key(string_t& name) override {
    Level& level = stack_.back();
    if (level.frame == Frame::Skip) return true;
    Member member = Member::Unknown;
    if (level.frame == Frame::ManifestObject) {
      if (name == "version") member = Member::Version;
      if (name == "files") member = Member::Files;
    } else {
      // Names occur only inside objects, so the frame left over here is EntryObject.
      if (name == "path") member = Member::Path;
      if (name == "hash") member = Member::Hash;
      if (name == "size") member = Member::Size;
    }
    if (member != Member::Unknown) {
      const unsigned bit = 1u << static_cast<unsigned>(member);
      if (level.seen & bit) return fail("duplicate field `" + name + "`");
      level.seen |= bit;
    }
    level.pending = member;
    return true;
  }

  bool end_object() override {
    // Copied because pop_back destroys the original. The pop has to come before after_value, which
    // must act on the enclosing level.
    const Level level = stack_.back();
    stack_.pop_back();
    if (level.frame == Frame::ManifestObject) {
      for (const auto& [member, name] :
           {std::pair{Member::Version, "version"}, std::pair{Member::Files, "files"}}) {
        if (!(level.seen & (1u << static_cast<unsigned>(member))))
          return fail(std::string("missing field `") + name + "`");
      }
    } else if (level.frame == Frame::EntryObject) {
      for (const auto& [member, name] : {std::pair{Member::Path, "path"}, std::pair{Member::Hash, "hash"},
                                         std::pair{Member::Size, "size"}}) {
        if (!(level.seen & (1u << static_cast<unsigned>(member))))
          return fail(std::string("missing field `") + name + "`");
      }
    }
    return after_value();
  }

  bool start_array(std::size_t) override {
    if (!room_for_level()) return false;
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    switch (slot) {
      case Slot::Manifest:
        stack_.push_back({Frame::ManifestArray});
        return true;
      case Slot::Files:
        stack_.push_back({Frame::FilesArray});
        return true;
      case Slot::Entry:
        // The array form fills the same record by position: in `["a.bin", "ab12", 5]` the indexes
        // 0, 1 and 2 select path, hash and size.
        manifest_.files.emplace_back();
        stack_.push_back({Frame::EntryArray});
        return true;
      case Slot::Skip:
        stack_.push_back({Frame::Skip});
        return true;
      default:
        return fail("invalid type: sequence, expected " + expected_text(slot));
    }
  }

  bool end_array() override {
    const Level level = stack_.back();
    stack_.pop_back();
    // index is the number of finished elements here, so `["1.0"]` fails with "invalid length 1".
    // The files array and skipped arrays may have any length, zero included.
    if (level.frame == Frame::ManifestArray && level.index < 2) {
      return fail("invalid length " + std::to_string(level.index) +
                  ", expected struct Manifest with 2 elements");
    }
    if (level.frame == Frame::EntryArray && level.index < 3) {
      return fail("invalid length " + std::to_string(level.index) +
                  ", expected struct FileEntry with 3 elements");
    }
    return after_value();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception) override {
    // The reader's message, without its own "[json.exception...] parse error at line L, column C: " head.
    std::string message = exception.what();
    // The space matters: the library's bracketed head spells it `parse_error`, so the search lands
    // behind that. A message without the phrase is kept whole.
    if (const auto head = message.find("parse error"); head != std::string::npos) {
      if (const auto colon = message.find(": ", head); colon != std::string::npos)
        message.erase(0, colon + 2);
    }
    if (message.find("; expected end of input") != std::string::npos) message = "trailing characters";
    // The reader quotes what it last read, which may be a broken UTF-8 sequence; the message must
    // stay valid text.
    try {
      (void)json(message).dump();
    } catch (const json::exception&) {
      // Replaces every non-ASCII byte, not just the broken ones, with one "?" each; the ASCII
      // wording around them survives.
      for (char& c : message) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
      }
    }
    return fail(message);
  }

 private:
  // Not const, because an element past the end of a record array leaves its error in too_long_ and
  // the returned Skip is only a placeholder. Callers must therefore call slot_ok before they act
  // on the result.
  Slot current_slot() {
    if (stack_.empty()) return Slot::Manifest;
    const Level& level = stack_.back();
    switch (level.frame) {
      case Frame::Skip:
        return Slot::Skip;
      case Frame::FilesArray:
        return Slot::Entry;
      case Frame::ManifestObject:
        return level.pending == Member::Version ? Slot::Version
               : level.pending == Member::Files ? Slot::Files
                                                : Slot::Skip;
      case Frame::EntryObject:
        return level.pending == Member::Path   ? Slot::Path
               : level.pending == Member::Hash ? Slot::Hash
               : level.pending == Member::Size ? Slot::Size
                                               : Slot::Skip;
      case Frame::ManifestArray:
        if (level.index == 0) return Slot::Version;
        if (level.index == 1) return Slot::Files;
        // The count includes the element now starting: a third element meets index 2 and gives
        // "invalid length 3".
        too_long_ = "invalid length " + std::to_string(level.index + 1) +
                    ", expected struct Manifest with 2 elements";
        return Slot::Skip;
      case Frame::EntryArray:
        if (level.index == 0) return Slot::Path;
        if (level.index == 1) return Slot::Hash;
        if (level.index == 2) return Slot::Size;
        too_long_ = "invalid length " + std::to_string(level.index + 1) +
                    ", expected struct FileEntry with 3 elements";
        return Slot::Skip;
    }
    return Slot::Skip;
  }

  // Skipped members nest too, and nothing after the reader should meet a document deeper than this.
  bool room_for_level() {
    // With a limit of N, N levels may be open at once and the bracket that would open one more
    // fails.
    if (stack_.size() < platform::max_json_depth) return true;
    return fail(platform::too_deep_text());
  }

  // A record array with one element too many fails at that element.
  bool slot_ok(Slot) {
    if (too_long_.empty()) return true;
    return fail(too_long_);
  }

  // Null, booleans and binary data fit no field, so they pass only where the value is being
  // ignored.
  bool scalar(const std::string& shown) {
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    if (slot != Slot::Skip) return fail("invalid type: " + shown + ", expected " + expected_text(slot));
    return after_value();
  }

  // Also serves number_integer, which is how a size written as "-0" is stored as 0.
  bool unsigned_value(std::uint64_t value) {
    const Slot slot = current_slot();
    if (!slot_ok(slot)) return false;
    if (slot == Slot::Size) {
      manifest_.files.back().size = value;
    } else if (slot != Slot::Skip) {
      return fail("invalid type: integer `" + std::to_string(value) + "`, expected " + expected_text(slot),
                  tracker_.number_end());
    }
    return after_value();
  }

  // A value is complete: the array it belongs to moves on to its next element.
  bool after_value() {
    if (!stack_.empty()) {
      Level& level = stack_.back();
      // Only record arrays count, since position picks the field there; every element of the files
      // array is an entry and needs no index.
      if (level.frame == Frame::ManifestArray || level.frame == Frame::EntryArray) ++level.index;
      if (level.frame == Frame::ManifestObject || level.frame == Frame::EntryObject)
        level.pending = Member::Unknown;
    }
    return true;
  }

  // Points at the last character taken, such as a string's closing quote. Errors about a number
  // pass number_end() instead, because the reader has already gone one character past it.
  bool fail(const std::string& message) { return fail(message, tracker_.current); }
  bool fail(const std::string& message, const Position& at) {
    // The first failure stays; a later one can't overwrite the message or its position.
    if (!error_) {
      error_ = message + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    }
    return false;
  }

  Manifest& manifest_;
  Tracker& tracker_;
  // Outermost level first; empty until the root value opens and again once it has closed.
  std::vector<Level> stack_;
  // Never cleared: once it is set, the next slot_ok ends the parse.
  std::string too_long_;
  std::optional<std::string> error_;
};

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // Only white space may stand around the document; the JSON reader would skip a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF"))
    return Error(std::string("unexpected byte-order mark at line 1 column 1"));
  Manifest manifest;
  Tracker tracker;
  // The reader keeps references to both objects, so they have to outlive it.
  ManifestReader reader(manifest, tracker);
  // Both iterators get the same tracker, but only the first is advanced. Strict mode reads on
  // after the root value, which is what turns trailing text into an error.
  const bool ok = json::sax_parse(TrackingIterator(text.data(), &tracker),
                                  TrackingIterator(text.data() + text.size(), &tracker), &reader,
                                  json::input_format_t::json, /*strict=*/true);
  if (!ok)
    return Error(reader.error().value_or("invalid manifest at line " + std::to_string(tracker.current.line) +
                                         " column " + std::to_string(tracker.current.column)));
  return manifest;
}

// `origin` is expected without a trailing slash, since the path is appended as it stands. The
// status is not looked at, so a 404 with an HTML page ends as "Failed to parse manifest".
Result<Manifest> fetch_manifest(net::HttpClient& client, std::string_view origin) {
  const std::string address = std::string(origin) + "/manifest.json";
  auto response = client.get(address);
  if (!response) {
    const bool answered = response.error().kind == net::HttpError::Kind::Body;
    return Error((answered ? "Failed to parse manifest: " : "Failed to fetch manifest: ") +
                 response.error().description);
  }
  auto manifest = parse_manifest(response->body);
  if (!manifest) {
    return Error("Failed to parse manifest: " +
                 net::describe_failure(net::kind_decode, response->head.url, manifest.error()));
  }
  return manifest;
}

// All or nothing: one refused path fails the whole manifest. On success paths[i] belongs to
// manifest.files[i], so two entries naming the same file give two paths.
Result<std::vector<std::filesystem::path>> resolve_entries(const std::filesystem::path& cache_dir,
                                                           const Manifest& manifest) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(manifest.files.size());
  for (const auto& entry : manifest.files) {
    auto path = resolve_cache_path(cache_dir, entry.path);
    if (!path)
      return Error("Failed to resolve file path: " + quoted_form(entry.path) +
                   " leads outside the game cache");
    paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace ortavine::launcher
