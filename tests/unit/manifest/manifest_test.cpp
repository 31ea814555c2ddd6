/*
 * Feeds parse_manifest tables of JSON texts and compares the Manifest it returns, or the text of
 * its error, with what each row expects. The tests divide the ground between them: forms that are
 * accepted, texts refused with an exact message and position, broken JSON where only the presence
 * of a position is checked, and nesting on both sides of the depth limit. Each row is one text for
 * one call and no state passes between rows, so their order does not matter.
 */
#include "launcher/manifest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ortavine::launcher {
namespace {

const std::string h64(64, 'a');

TEST(ParseManifest, AcceptsEveryAllowedForm) {
  struct Case {
    std::string text;
    Manifest expected;
  };
  // The sizes probe the ends of an unsigned 64-bit number: 18446744073709551615 is 2^64 - 1 and
  // must survive exactly, without a detour through floating point, and -0 counts as 0 although it
  // carries a sign. An empty version and an empty file list are accepted too, as is white space
  // around the whole text.
  const Case cases[] = {
      {R"({"version":"1.4.0","files":[{"path":"index.html","hash":"abc","size":12}]})",
       {"1.4.0", {{"index.html", "abc", 12}}}},
      // Members in any order, unknown members (of any shape, even twice) ignored at both levels.
      {R"({"extra":{"files":1,"x":[[{}]]},"files":[{"size":0,"note":null,"hash":"h","path":"a/b.js","note":[1]}],
          "version":"v2","extra":true})",
       {"v2", {{"a/b.js", "h", 0}}}},
      // The array form of both records, and the two forms mixed.
      {R"(["1",[["a","h",1],{"path":"b","hash":"g","size":2}]])", {"1", {{"a", "h", 1}, {"b", "g", 2}}}},
      {R"({"version":"1","files":[["a","h",18446744073709551615]]})",
       {"1", {{"a", "h", 18446744073709551615ull}}}},
      {R"({"version":"1","files":[{"path":"a","hash":"h","size":-0}]})", {"1", {{"a", "h", 0}}}},
      {" \n\t{\"version\":\"\",\"files\":[]}\r\n ", {"", {}}},
      {R"({"version":"\u00fc\"","files":[{"path":"my file.txt","hash":"h","size":1}]})",
       {"\xc3\xbc\"", {{"my file.txt", "h", 1}}}},
  };
  for (const auto& c : cases) {
    // The error is read only when the assertion fails, and the value only after it has passed, so
    // this must stay an ASSERT: with an EXPECT the next line would go on to dereference a refused
    // result.
    auto manifest = parse_manifest(c.text);
    ASSERT_TRUE(manifest) << c.text << "\n" << manifest.error();
    EXPECT_EQ(*manifest, c.expected) << c.text;
  }
}

TEST(ParseManifest, RefusesWithWhatWhereAndWhichRecord) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last character read when the fault became certain. A
  // missing field shows only at the closing brace: {"version":"1"} is 15 characters long, hence
  // column 15. A duplicate is known at the closing quote of the second key, here characters 16 to
  // 24. In the row with -1, the minus sign is character 34 and the digit 35, so the number's end
  // is reported.
  const Case cases[] = {
      {R"({"version":"1"})", "missing field `files` at line 1 column 15"},
      {R"({"version":"1","files":[{"path":"a","hash":"h"}]})", "missing field `size` at line 1 column 47"},
      {R"({"version":"1","version":"2","files":[]})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","files":[{"path":"a","path":"b","hash":"h","size":1}]})",
       "duplicate field `path` at line 1 column 42"},
      {"{\n  \"version\": 5,\n  \"files\": []\n}",
       "invalid type: integer `5`, expected a string at line 2 column 14"},
      {R"({"version":"1","files":[["a","h",-1]]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"version":"1","files":[["a","h",1.5]]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {R"({"version":"1","files":[["a","h",1e3]]})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 36"},
      {R"({"version":"1","files":[["a","h","7"]]})",
       "invalid type: string \"7\", expected u64 at line 1 column 36"},
      {R"({"version":"1","files":[["a","h",18446744073709551616]]})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 53"},
      {R"("1.0")", "invalid type: string \"1.0\", expected struct Manifest at line 1 column 5"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Manifest at line 1 column 1"},
      {R"({"version":"1","files":[7]})",
       "invalid type: integer `7`, expected struct FileEntry at line 1 column 25"},
      {R"({"version":"1","files":{}})", "invalid type: map, expected a sequence at line 1 column 24"},
      {R"({"version":["1"],"files":[]})", "invalid type: sequence, expected a string at line 1 column 12"},
      {R"(["1"])", "invalid length 1, expected struct Manifest with 2 elements at line 1 column 5"},
      {R"(["1",[],"x"])", "invalid length 3, expected struct Manifest with 2 elements at line 1 column 11"},
      {R"(["1",[["a","h"]]])",
       "invalid length 2, expected struct FileEntry with 3 elements at line 1 column 15"},
      {R"({"version":"1","files":[]} x)", "trailing characters at line 1 column 28"},
      {R"({"version":"1","files":[]}{})", "trailing characters at line 1 column 27"},
      {"\xEF\xBB\xBF{\"version\":\"1\",\"files\":[]}", "unexpected byte-order mark at line 1 column 1"},
      {"\xEF\xBB\xBF", "unexpected byte-order mark at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
}

TEST(ParseManifest, RefusesBrokenJsonWithAPosition) {
  // The row with the lone \xff byte holds a string that is not valid UTF-8. By default nlohmann's
  // dump() throws on such a string, so a message that quoted the raw byte would fail the last
  // check in the loop.
  for (const std::string text :
       {"", "   ", "{", R"({"version":"1","files":[],})", R"({"version":"1" "files":[]})",
        "{\"version\":\"\xff\",\"files\":[]}", R"({"version":'1',"files":[]})",
        "<!DOCTYPE html><html><body>404 Not Found</body></html>",
        // A byte-order mark after white space is no white space either.
        " \xEF\xBB\xBF{\"version\":\"1\",\"files\":[]}"}) {
    auto manifest = parse_manifest(text);
    ASSERT_FALSE(manifest) << text;
    EXPECT_TRUE(manifest.error().find(" at line ") != std::string::npos &&
                manifest.error().find(" column ") != std::string::npos)
        << manifest.error();
    // nlohmann/json puts "json.exception" into the text of its own exceptions; finding it here
    // would mean that the library's wording had been passed on as it was.
    EXPECT_EQ(manifest.error().find("json.exception"), std::string::npos) << manifest.error();
    // The text goes to the page as a JSON string, so it must be valid UTF-8 whatever the input was.
    EXPECT_NO_THROW((void)nlohmann::json(manifest.error()).dump()) << manifest.error();
  }
}

TEST(ParseManifest, RefusesNestingPastTheLimitWhereverItIs) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto objects = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
  };
  // Both prefixes stop just before the value of x, so their length plus n is the column of the
  // n-th character of whatever is appended.
  const std::string ignored_member = R"({"version":"1","files":[],"x":)";
  const std::string in_an_entry = R"({"version":"1","files":[{"path":"a","hash":"h","size":1,"x":)";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;  // the error, or "" when the manifest reads
  };
  // The limit counts every open array and object, the manifest itself included. In an ignored
  // member one level is already open, so the 256th bracket is level 257 and is the one reported.
  // Inside an entry three are open (manifest, file list, entry), so it is the 254th. Each nested
  // object takes the 5 characters {"a": and 255 of them fit, which puts the offending brace at 5 *
  // 255 + 1 after the prefix. On the second line, "x": takes 4 columns, giving 4 + 256 = 260.
  const Case cases[] = {
      {"100,000 levels in an ignored member", ignored_member + nested(100000) + "}",
       "nesting deeper than 256 levels at line 1 column " + std::to_string(ignored_member.size() + 256)},
      {"100,000 levels in an entry", in_an_entry + nested(100000) + "}]}",
       "nesting deeper than 256 levels at line 1 column " + std::to_string(in_an_entry.size() + 254)},
      {"objects count as well", ignored_member + objects(100000) + "}",
       "nesting deeper than 256 levels at line 1 column " +
           std::to_string(ignored_member.size() + 5 * 255 + 1)},
      {"256 levels in all", ignored_member + nested(255) + "}", ""},
      {"257 levels on a later line", "{\"version\":\"1\",\"files\":[],\n\"x\":" + nested(256) + "}",
       "nesting deeper than 256 levels at line 2 column 260"},
  };
  for (const auto& c : cases) {
    const auto manifest = parse_manifest(c.text);
    if (c.expected.empty()) {
      EXPECT_TRUE(manifest) << c.what << ": " << manifest.error();
    } else {
      // Comparing the whole result with an Error also fails when the text was accepted, so no
      // separate check for refusal is needed.
      EXPECT_EQ(manifest, Error(c.expected)) << c.what;
    }
  }
}

}  // namespace
}  // namespace ortavine::launcher
