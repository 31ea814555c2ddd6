/*
 * Tests how the updater's JSON answer becomes a ReleaseDocument, and how RFC 3339 dates are read
 * and written. Documents go through `parse_json_body` and then `ReleaseDocument::read`, and a good
 * one is asked for its members and for the file of a platform. The table of refusals fixes the
 * failure texts and, with documents that have two mistakes, the order in which the reader checks
 * them.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>

namespace ortavine::updater {
namespace {

// The prefix on a parse failure shows in the test's output that the JSON itself was at fault and
// that the document reader never ran.
Result<ReleaseDocument> read(const std::string& json) {
  auto body = parse_json_body(json);
  if (!body) return Error("not JSON: " + body.error());
  return ReleaseDocument::read(*body);
}

TEST(ReleaseDocumentTest, ReadsTheMembersOfEitherForm) {
  const auto flat =
      read(R"({"version":"v1.2.0","notes":"Faster start","pub_date":"2026-03-01T10:20:30.250+02:00",
                             "url":"https://cdn.example/app.zip","signature":"c2ln","extra":[1,2]})");
  ASSERT_TRUE(flat) << flat.error();
  // The leading `v` is dropped; further down even two of them are.
  EXPECT_EQ(flat->version.to_string(), "1.2.0");
  EXPECT_EQ(flat->notes, "Faster start");
  ASSERT_TRUE(flat->pub_date);
  // The fraction loses its trailing zero, .250 becoming .25, and the offset is kept, not converted
  // to UTC.
  EXPECT_EQ(flat->pub_date->to_string(), "2026-03-01T10:20:30.25+02:00");
  // This form has no platform keys, yet `file_for` is called in the same way and gives the
  // top-level file.
  EXPECT_EQ(flat->file_for("windows-x86_64")->url, "https://cdn.example/app.zip");

  // With `platforms`, the top-level url and signature are not used, and keys match exactly.
  const auto split = read(R"({"name":"vv2.0.0-rc.1","notes":null,"pub_date":null,"url":"not even a url",
      "platforms":{"windows-x86_64":{"url":"https://cdn.example/win.zip","signature":"d2lu"},
                   "Linux-x86_64":{"url":"https://cdn.example/lin.zip","signature":"bGlu"}}})");
  ASSERT_TRUE(split) << split.error();
  // `name` is read as the version when the document uses it in place of `version`.
  EXPECT_EQ(split->version.to_string(), "2.0.0-rc.1");
  // A member that is null counts as one that is absent.
  EXPECT_FALSE(split->notes);
  EXPECT_FALSE(split->pub_date);
  EXPECT_EQ(split->file_for("windows-x86_64")->signature, "d2lu");
  EXPECT_EQ(split->file_for("linux-x86_64"),
            Error("the platform `linux-x86_64` was not found on the response `platforms` object"));
}

TEST(ReleaseDocumentTest, RefusesDocumentsWithTheReadersTexts) {
  struct Case {
    const char* json;
    std::string expected;  // the failure text, or its beginning when it ends in "..."
  };
  // `name` and `version` are one field to the reader, so a document with both is refused as a
  // duplicate, just like one that has `version` twice.
  const Case cases[] = {
      {R"({"version":"1.2","url":"https://a.example/x","signature":"s"})",
       "unexpected end of input while parsing patch version number"},
      {R"({"version":"1.2.0","platforms":null,"signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"https://a.example/x"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.2.0","pub_date":"2026-03-01","url":"https://a.example/x","signature":"s"})",
       "invalid value for `pub_date`: ..."},
      {R"({"version":"1.2.0","pub_date":"yesterday","url":"https://a.example/x","signature":"s"})",
       "invalid value for `pub_date`: ..."},
      // The order of reading: types first, then version, then pub_date, then url and signature.
      {R"({"version":"1.2","pub_date":"bad"})", "unexpected end of input while parsing patch version number"},
      {R"({"version":"1.2.0","pub_date":"bad"})", "invalid value for `pub_date`: ..."},
      {R"({"version":"1.2","notes":5})", "invalid type: integer `5`, expected a string or null at `notes`"},
      {R"({"url":"https://a.example/x","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.2.0","name":"1.2.0","url":"https://a.example/x","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":"1.0.0","version":"9.0.0","url":"https://a.example/x","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":1.2,"url":"https://a.example/x","signature":"s"})", "invalid type: floating point..."},
      {R"({"version":"1.2.0","url":"relative/path","signature":"s"})", "..."},
      {R"({"version":"1.2.0","platforms":[]})",
       "invalid type: sequence, expected a map or null at `platforms`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://a.example/x"}}})",
       "missing field `signature` at `platforms.linux-x86_64`"},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"nope","signature":"s"}}})", "..."},
      {R"([1,2])", "invalid type: sequence, expected a release document object"},
  };
  for (const auto& c : cases) {
    const auto document = read(c.json);
    ASSERT_FALSE(document) << c.json;
    // Only the part before the dots is compared. A bare `...` leaves an empty beginning, which
    // fits every text, so such a case asks only that the document be refused.
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(document.error().starts_with(c.expected.substr(0, c.expected.size() - 3)))
          << c.json << ": " << document.error();
    } else {
      EXPECT_EQ(document.error(), c.expected) << c.json;
    }
  }
}

// What is written is one settled form: capital `T` and `Z`, a zero offset as `Z`, and no trailing
// zeros in the fraction, which disappears when it is zero. So `30.000-05:30` comes back as
// `30-05:30`.
TEST(DateTimeTest, ReadsRfc3339AndWritesItBack) {
  struct Case {
    const char* text;
    const char* written;  // null: refused
  };
  // February 29 is there twice because 2024 is a leap year and 2026 is not. The refused texts also
  // fix that an offset is required, that it needs its colon, and that nothing may follow it.
  const Case cases[] = {
      {"2026-03-01T10:20:30Z", "2026-03-01T10:20:30Z"},
      {"2026-03-01t10:20:30z", "2026-03-01T10:20:30Z"},
      {"2026-03-01T10:20:30+00:00", "2026-03-01T10:20:30Z"},
      {"2026-03-01T10:20:30.000-05:30", "2026-03-01T10:20:30-05:30"},
      {"2026-03-01T10:20:30.123456789Z", "2026-03-01T10:20:30.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2026-03-01", nullptr},
      {"2026-03-01T10:20:30", nullptr},
      {"2026-03-01 10:20:30Z", nullptr},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T10:20:30.Z", nullptr},
      {"2026-03-01T10:20:30+0200", nullptr},
      {"2026-03-01T10:20:30Zjunk", nullptr},
  };
  for (const auto& c : cases) {
    const auto date = DateTime::parse(c.text);
    EXPECT_EQ(date.has_value(), c.written != nullptr) << c.text;
    // EXPECT goes on after a failure, so a date accepted by mistake gets this far; the second
    // condition keeps its null `written` out of the comparison.
    if (date && c.written != nullptr) EXPECT_EQ(date->to_string(), c.written) << c.text;
  }
}

}  // namespace
}  // namespace ortavine::updater
