/*
 * Runs both halves of the publishing tool on folders built on disk: publish_manifest turns a game
 * folder into a site with a manifest, file copies and chunk indexes, and publish_release turns an
 * installer into a signed release document. PublishTest supplies a root folder that holds input
 * and output, and ReleaseTest adds a fresh key pair and a valid request that tests alter before
 * publishing. Results are read back from disk and held against fixed digests or the minisign
 * program, not just the tool's own summary. Refused runs are also checked for what they must not
 * have written.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "case_folding.hpp"
#include "digest.hpp"
#include "game_manifest.hpp"
#include "launcher/chunk_index.hpp"
#include "release_document.hpp"
#include "scratch_files.hpp"

namespace ortavine::publish {
namespace {

namespace fs = std::filesystem;

// root_ holds both the input (game, dist) and the output (site) of a test. GoogleTest calls
// TearDown even after a fatal assertion, so a failed test still removes its folder. Tests that
// loop over several game folders clear root_ themselves in each round.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::scratch_dir("publish");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // parse throws on malformed JSON, which fails the test, so callers can use the result without
  // checking it.
  static nlohmann::json read_json(const fs::path& path) {
    return nlohmann::json::parse(test::read_file(path));
  }

  // The command goes through the shell, and 0 means success. Paths with spaces need single quotes
  // from the caller; the key paths are passed bare and rely on a root folder without spaces.
  static int run(const std::string& command) { return std::system(command.c_str()); }

  // A path in double quotes as the tool's texts show it: a backslash (Windows' separator) doubled.
  static std::string quoted(const fs::path& path) {
    // For example, C:\game becomes "C:\\game" with its quotes, while a POSIX path only gains the
    // quotes.
    std::string text = "\"";
    for (const char c : path.string()) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return text + "\"";
  }

  fs::path root_;
};

// Digests of known contents, so the manifest is checked against SHA-256 itself and not against
// the code that wrote it.
constexpr const char* sha256_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The newline belongs to the contents: "hello\n" is six bytes, the size the manifest must show for
// it.
constexpr const char* sha256_hello_newline =
    "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

TEST_F(PublishTest, ManifestListsEveryFileSortedWithDigestAndSizeAndServesACopy) {
  const fs::path game = root_ / "game";
  test::write_file(game / "index.html", "abc");
  test::write_file(game / "assets" / "sounds" / "empty.wav", "");
  test::write_file(game / "assets" / "a-b.png", "hello\n");
  test::write_file(game / "Z.js", "abc");
  test::write_file(game / "x+y(1).css", "abc");  // characters a URL path holds as they are
  fs::create_directories(game / "empty-folder");

  auto summary = publish_manifest(game, "1.4.0", root_ / "site");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->files, 5u);
  EXPECT_EQ(summary->bytes, 3u + 0u + 6u + 3u + 3u);

  const auto manifest = read_json(root_ / "site" / "manifest.json");
  EXPECT_EQ(manifest["version"], "1.4.0");
  // The order is by byte value and not alphabetical: Z (0x5A) comes before a (0x61), so Z.js is
  // first although it was written fourth. JSON arrays compare in order, so a manifest sorted
  // otherwise would fail here.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"path": "Z.js", "hash": ")" + std::string(sha256_abc) +
                                                        R"(", "size": 3},
    {"path": "assets/a-b.png", "hash": ")" + std::string(sha256_hello_newline) +
                                                        R"(", "size": 6},
    {"path": "assets/sounds/empty.wav", "hash": ")" + std::string(sha256_empty) +
                                                        R"(", "size": 0},
    {"path": "index.html", "hash": ")" + std::string(sha256_abc) +
                                                        R"(", "size": 3},
    {"path": "x+y(1).css", "hash": ")" + std::string(sha256_abc) +
                                                        R"(", "size": 3}
  ])");
  EXPECT_EQ(manifest["files"], expected);
  // Members in the order the format lists them.
  EXPECT_EQ(test::read_file(root_ / "site" / "manifest.json").find("\"version\""), 4u);

  // Following the manifest's own paths shows that each one leads to a copy under files with the
  // same contents as its source.
  for (const auto& entry : manifest["files"]) {
    const std::string path = entry["path"];
    EXPECT_EQ(test::read_file(root_ / "site" / "files" / fs::path(path)),
              test::read_file(game / fs::path(path)))
        << path;
  }
  // Only files are published, so a folder without any leaves no trace in the copied tree.
  EXPECT_FALSE(fs::exists(root_ / "site" / "files" / "empty-folder"));
}

TEST_F(PublishTest, RepublishingReplacesTheFilesTreeAndLeavesTheRestOfTheSiteAlone) {
  const fs::path game = root_ / "game";
  test::write_file(game / "index.html", "abc");
  test::write_file(game / "old.js", "old");
  // This file lies in the site before the first publish, so both runs have the chance to damage
  // it.
  test::write_file(root_ / "site" / "releases" / "latest.json", "{}");
  ASSERT_TRUE(publish_manifest(game, "1", root_ / "site"));

  // One file disappears and one changes, so the second run has to drop a copy as well as replace
  // one; copying over the old tree would leave old.js behind.
  fs::remove(game / "old.js");
  test::write_file(game / "index.html", "hello\n");
  auto again = publish_manifest(game, "2", root_ / "site");
  ASSERT_TRUE(again) << again.error();

  const auto manifest = read_json(root_ / "site" / "manifest.json");
  EXPECT_EQ(manifest["version"], "2");
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["hash"], sha256_hello_newline);
  EXPECT_EQ(test::read_file(root_ / "site" / "files" / "index.html"), "hello\n");
  EXPECT_FALSE(fs::exists(root_ / "site" / "files" / "old.js"));
  EXPECT_EQ(test::read_file(root_ / "site" / "releases" / "latest.json"), "{}");
  // No staging folders or temporary manifests left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "site"))
    names.push_back(entry.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted before the comparison.
  // The chunks folder is expected even though no file here is large enough to have an index.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"chunks", "files", "manifest.json", "releases"}));
}

// Files from smallest_indexed_file up get a chunk index named after their digest (one for equal
// contents); smaller ones none; a republish drops the indexes of files that are gone.
TEST_F(PublishTest, LargeFilesGetAChunkIndexBesideTheManifest) {
  const fs::path game = root_ / "game";
  std::string large(launcher::smallest_indexed_file, '\0');
  // The bytes depend only on their position, so the contents and their digest are the same in each
  // run: position 0 gives 0, position 1 gives 7919 >> 5 = 247, and position 2 gives 494, cut to
  // its low byte 238.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  // One byte short of the threshold, so the test pins the limit exactly: large has the smallest
  // size that gets an index.
  const std::string just_below = large.substr(0, large.size() - 1);
  test::write_file(game / "level.pak", large);
  test::write_file(game / "copy/level.pak", large);
  test::write_file(game / "small.pak", just_below);
  auto summary = publish_manifest(game, "1", root_ / "site");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->indexes, 1u);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ / "site" / "chunks"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{test::sha256_hex(large)});
  const std::string written = test::read_file(root_ / "site" / "chunks" / names[0]);
  auto index = launcher::read_chunk_index(std::as_bytes(std::span(written.data(), written.size())));
  ASSERT_TRUE(index) << index.error();
  auto expected = launcher::index_file(root_ / "site" / "files" / "level.pak");
  ASSERT_TRUE(expected) << expected.error();
  // The two indexes are compared in their written form. One was read back from the site, the other
  // is computed afresh from the published copy, so the stored index must describe the file that is
  // actually served.
  EXPECT_EQ(launcher::write_chunk_index(*index), launcher::write_chunk_index(*expected));
  EXPECT_EQ(index->file_size, large.size());

  // Flipping one bit keeps the size but changes the digest. With the copy gone too, no file has
  // the old contents any more, so the old index must vanish and a single one under the new digest
  // take its place. large itself is changed, so the digest expected below is the new one.
  large[100] ^= 1;
  test::write_file(game / "level.pak", large);
  fs::remove_all(game / "copy");
  ASSERT_TRUE(publish_manifest(game, "2", root_ / "site"));
  names.clear();
  for (const auto& entry : fs::directory_iterator(root_ / "site" / "chunks"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{test::sha256_hex(large)});
}

TEST_F(PublishTest, NamesTheLauncherOrItsUrlsWouldMisreadAreRefused) {
  // The path is relative to the game folder with / between folders. It is checked as plain text
  // without touching the disk, so the table can hold names that the file system running the test
  // could not store.
  struct Case {
    std::string path;
    std::string reason_part;
  };
  const Case refused[] = {
      {"x:stream", "launcher refuses"},
      {"C:x", "launcher refuses"},
      {"a\\b.js", "separates folders"},
      {"what?.js", "\"?\" would end"},
      {"#1.png", "\"#\" would end"},
      {"100%.png", "escape"},
      {"a*b", "not allowed in Windows"},
      {"say\"hi\".txt", "not allowed in Windows"},
      {"tab\there", "control character"},
      {"folder./x.js", "trailing dot"},
      {"x.js ", "trailing dot or space"},
      {"CON", "reserved device name"},
      {"assets/nul.txt", "reserved device name"},
      {"Com7.png", "reserved device name"},
      {"bad\xff.png", "UTF-8"},
      {"\xc3(", "UTF-8"},
      {"\xed\xa0\x80.js", "UTF-8"},  // an encoded UTF-16 surrogate
      // Names the game scheme could never be asked for: the page's URL carries them percent-encoded.
      {"a b.png", "\" \" percent-encoded"},
      {"assets/x`y.js", "\"`\" percent-encoded"},
      {"{a}.js", "\"{\" percent-encoded"},
      {"a^b.css", "\"^\" percent-encoded"},
      {"caf\xc3\xa9.png", "beyond ASCII percent-encoded"},
      {"\xe2\x9a\x94.svg", "beyond ASCII percent-encoded"},
  };
  for (const auto& c : refused) {
    auto problem = published_name_problem(c.path);
    ASSERT_TRUE(problem.has_value()) << c.path;
    EXPECT_NE(problem->find(c.reason_part), std::string::npos) << c.path << ": " << *problem;
  }
  // These come close to the refused names. console.js only begins with CON, com10.js has one digit
  // too many and lpt.txt has none, so a device name must match the whole part before the dot. A
  // leading dot is fine where a trailing one is not.
  for (const std::string accepted : {"index.html", "assets/app.js", ".hidden", "console.js", "com10.js",
                                     "lpt.txt", "a-b_c~d.png", "x+y=z!'(),;@&$.txt", "[1].json"}) {
    EXPECT_FALSE(published_name_problem(accepted).has_value())
        << accepted << ": " << *published_name_problem(accepted);
  }
}

// Names a disk that ignores letter case takes for one, by Unicode simple case folding: one code
// point for one, so the German sharp s meets its capital but not "SS", and the Turkish dotted
// capital I stays apart from "i".
TEST(CaseFolding, NamesEqualWhenLetterCaseIsIgnored) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The three forms of sigma are compared in all three pairs, so they must share one folded form.
  // The word with the sharp s is split into two literals because a hex escape takes in all hex
  // digits that follow: the e would become part of the number.
  const Case cases[] = {
      {"Ship.png", "ship.png", true},
      {"ASSETS/LOGO.PNG", "assets/logo.png", true},
      {"a-1_~.js", "A-1_~.JS", true},
      {"a.js", "b.js", false},
      {"\xc3\x9f", "\xe1\xba\x9e", true},  // ß, ẞ
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},              // only full folding makes ß "ss"
      {"\xce\xa3", "\xcf\x83", true},  // Σ, σ
      {"\xcf\x82", "\xcf\x83", true},  // ς, σ
      {"\xce\xa3", "\xcf\x82", true},  // Σ, ς
      {"I", "i", true},
      {"\xc4\xb0", "i", false},          // İ: folded to "i" only by Turkish rules
      {"\xc4\xb0", "i\xcc\x87", false},  // İ, i with combining dot: full folding only
      {"\xc4\xb1", "i", false},          // ı
      {"\xc4\xb1", "I", false},
      {"\xe2\x84\xaa", "k", true},                     // Kelvin sign
      {"\xe2\x84\xab", "\xc3\xa5", true},              // Angstrom sign, å
      {"\xd0\x96", "\xd0\xb6", true},                  // Ж, ж
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", true},  // Deseret, four bytes
      {"\xef\xbc\xa1", "\xef\xbd\x81", true},          // fullwidth A, a
      {"A\xff", "a\xff", true},                        // a byte that is no UTF-8 stays as it is
      {"\xff", "\xfe", false},
  };
  for (const auto& c : cases) {
    // Only equality of the folded forms is checked, not the forms themselves, so the test does not
    // depend on whether folding goes to small or capital letters.
    EXPECT_EQ(case_folded(c.a) == case_folded(c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST_F(PublishTest, NamesEqualWhenLetterCaseIsIgnoredAreRefusedNamingBoth) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows file system can't hold the game folders of this test";
#endif
  struct Case {
    std::vector<std::string> files;
    std::string refused, clashes_with;  // empty: published
  };
  const Case cases[] = {
      {{"Logo.PNG", "logo.png"}, "logo.png", "Logo.PNG"},
      {{"img/Ship.png", "IMG/ship.png"}, "img/Ship.png", "IMG/ship.png"},
      {{"\xc3\x9f.png", "\xe1\xba\x9e.png"}, "\xe1\xba\x9e.png", "\xc3\x9f.png"},
      {{"\xcf\x82.js", "\xce\xa3.js"}, "\xcf\x82.js", "\xce\xa3.js"},
      // A file and a folder of one name can't both be there either.
      {{"Data", "data/level.json"}, "data", "Data"},
      // Two folders become one, which is harmless while their files differ.
      {{"Sub/a.js", "sub/b.js"}, "", ""},
      {{"SS.js", "ss.js"}, "ss.js", "SS.js"},
  };
  for (const auto& c : cases) {
    const fs::path game = root_ / "game";
    // Each round starts from nothing; files left from the round before could clash with the new
    // ones, and an old manifest would defeat the check that none was written.
    fs::remove_all(root_);
    test::write_file(game / "index.html", "abc");
    for (const auto& file : c.files) test::write_file(game / file, file);
    auto result = publish_manifest(game, "1", root_ / "site");
    if (c.refused.empty()) {
      EXPECT_TRUE(result) << c.files[0] << ": " << result.error();
      continue;
    }
    ASSERT_FALSE(result) << c.files[0];
    EXPECT_EQ(result.error(), "Refused \"" + c.refused + "\": Windows can't tell it from \"" +
                                  c.clashes_with + "\" (they differ in letter case only)");
    EXPECT_FALSE(fs::exists(root_ / "site" / "manifest.json")) << c.files[0];
  }
}

TEST_F(PublishTest, ARefusedEntryStopsTheRunBeforeAnythingIsWritten) {
  // make adds one bad entry to a game folder that is otherwise fine, and message_part is the piece
  // of the error that shows the run stopped for that entry.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message_part;
  };
  std::vector<Case> cases = {
      {"bad name", [](const fs::path& game) { test::write_file(game / "sub" / "a#b.js", "x"); },
       "Refused \"sub/a#b.js\": \"#\" would end"},
      {"name never requested", [](const fs::path& game) { test::write_file(game / "sub" / "a b.js", "x"); },
       "Refused \"sub/a b.js\": a game page can't request it by name"},
  };
  // The system may not let this process create links, so these rows are added only where it can.
  if (test::can_make_links()) {
    cases.push_back({"link",
                     [](const fs::path& game) { fs::create_symlink("index.html", game / "link.html"); },
                     "Refused \"link.html\": it is a link"});
    // The link points to the folder that contains the game, so a walk that followed it would come
    // back to the same link again and again.
    cases.push_back(
        {"link to a folder",
         [](const fs::path& game) { fs::create_directory_symlink(game.parent_path(), game / "up"); },
         "Refused \"up\": it is a link"});
  }
#ifndef _WIN32
  // Names a Windows file system can't hold, or can't tell apart.
  cases.push_back({"name with a question mark",
                   [](const fs::path& game) { test::write_file(game / "sub" / "a?b.js", "x"); },
                   "Refused \"sub/a?b.js\": \"?\" would end"});
  cases.push_back({"case clash",
                   [](const fs::path& game) {
                     test::write_file(game / "Logo.PNG", "x");
                     test::write_file(game / "logo.png", "y");
                   },
                   "Windows can't tell it from"});
  cases.push_back({"fifo",
                   [](const fs::path& game) { ASSERT_EQ(::mkfifo((game / "pipe").c_str(), 0600), 0); },
                   "Refused \"pipe\": not a regular file"});
#endif
  for (const auto& c : cases) {
    const fs::path game = root_ / "game";
    fs::remove_all(root_);
    // A good file lies beside the bad entry. That site/files is missing afterward shows that the
    // good one was not copied before the bad one was found.
    test::write_file(game / "index.html", "abc");
    c.make(game);
    auto result = publish_manifest(game, "1", root_ / "site");
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << c.name << ": " << result.error();
    EXPECT_FALSE(fs::exists(root_ / "site" / "manifest.json")) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "site" / "files")) << c.name;
  }
}

TEST_F(PublishTest, ManifestFolderErrors) {
  test::write_file(root_ / "plain-file", "x");
  test::write_file(root_ / "game" / "index.html", "abc");
  struct Case {
    fs::path game;
    fs::path out;
    std::string message;
  } cases[] = {
      {root_ / "missing", root_ / "site",
       "Failed to read game folder " + quoted(root_ / "missing") +
           ": No such file or directory (os error 2)"},
      {root_ / "plain-file", root_ / "site",
       "Failed to read game folder " + quoted(root_ / "plain-file") + ": Not a directory (os error 20)"},
      {root_ / "game", root_ / "game" / "site",
       "Failed to use output folder " + quoted(root_ / "game" / "site") +
           ": it lies inside the game folder, so it would be published with the game"},
      {root_ / "site" / "files" / "game", root_ / "site",
       "Failed to use output folder " + quoted(root_ / "site") +
           ": the game folder lies inside its files folder, which publishing replaces"},
  };
  // The last row's game folder has to exist, so that it is refused for its place and not for being
  // missing. Publishing replaces site/files, which would delete the very game being read; the
  // check after the loop shows that it survived.
  test::write_file(root_ / "site" / "files" / "game" / "index.html", "abc");
  for (const auto& c : cases) {
    auto result = publish_manifest(c.game, "1", c.out);
    ASSERT_FALSE(result) << c.game;
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_TRUE(fs::exists(root_ / "site" / "files" / "game" / "index.html"));
}

TEST(ReleaseVersion, TakesWhatTheUpdaterParses) {
  // All leading small v's are dropped, so vv2.0.0 becomes 2.0.0. The part after the hyphen may
  // hold 0A because it is not purely a number, and the build part after the plus may hold 01
  // despite its leading zero.
  const std::pair<std::string, std::string> accepted[] = {{"1.2.0", "1.2.0"},
                                                          {"v1.2.0", "1.2.0"},
                                                          {"vv2.0.0", "2.0.0"},
                                                          {"1.0.0-beta.1+7", "1.0.0-beta.1+7"},
                                                          {"0.0.0-0A.is.legal", "0.0.0-0A.is.legal"},
                                                          {"10.20.30+build.01", "10.20.30+build.01"}};
  for (const auto& [text, version] : accepted) {
    auto parsed = release_version(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, version);
  }
  // A number with a leading zero is refused in the version and after the hyphen, as is a hyphen or
  // plus with nothing behind it. A capital V is not dropped, and a trailing space is refused and
  // not trimmed.
  for (const std::string refused :
       {"1.2", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "", "V1.2.3", "1.2.3 "}) {
    EXPECT_FALSE(release_version(refused)) << refused;
  }
}

// Releases are signed by the real minisign with a key pair made for the test.
class ReleaseTest : public PublishTest {
 protected:
  // Builds a request that succeeds as it stands, so that a test only sets what it is about. The
  // values are chosen to be awkward: the file name has spaces, which must be encoded in the URL,
  // and the notes hold a newline and quotes, which must survive JSON.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "these tests drive minisign through a POSIX shell";
#endif
    // The base class has to run first, since it creates the root folder that the keys are written
    // to.
    PublishTest::SetUp();
    // -W leaves the secret key without a password, so the request needs none.
    ASSERT_EQ(run("minisign -G -W -p " + (root_ / "key.pub").string() + " -s " +
                  (root_ / "key.sec").string() + " >/dev/null"),
              0);
    test::write_file(root_ / "dist" / "Ortavine 1.1.0 setup.exe", "MZ pretend installer");
    request_.file = root_ / "dist" / "Ortavine 1.1.0 setup.exe";
    request_.version = "v1.1.0";
    request_.notes = "Faster start.\nNew \"Store\" tab.";
    request_.secret_key = root_ / "key.sec";
    request_.url_base = "https://127.0.0.1:8443/releases";
    request_.out_dir = root_ / "site" / "releases";
    // A fixed date lets the document be compared exactly.
    request_.pub_date = "2026-05-01T12:00:00Z";
  }

  // The text must be non-empty and complete base64, since the end of it is inspected for padding.
  // The output buffer starts as long as the text, more than the decoded bytes need, and is cut to
  // size at the end.
  static std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    // EVP_DecodeBlock counts three bytes for each four characters, padding included, so the bytes
    // that padding stands for must be cut off. "TQ==" makes it return 3; two = signs leave 1 byte,
    // "M".
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
  }

  ReleaseRequest request_;
};

TEST_F(ReleaseTest, WritesADocumentWhoseSignatureVerifiesWithTheKey) {
  // With the launcher's key in the request, publishing succeeds only if the new signature verifies
  // with that key.
  request_.trusted_pubkey = test::read_file(root_ / "key.pub");
  auto summary = publish_release(request_);
  ASSERT_TRUE(summary) << summary.error();
  // The base has no slash at its end, so one is added, and each space in the file name becomes
  // %20.
  EXPECT_EQ(summary->url, "https://127.0.0.1:8443/releases/Ortavine%201.1.0%20setup.exe");

  const fs::path published = request_.out_dir / "Ortavine 1.1.0 setup.exe";
  EXPECT_EQ(test::read_file(published), "MZ pretend installer");
  const auto document = read_json(request_.out_dir / "latest.json");
  EXPECT_EQ(document["version"], "1.1.0");
  EXPECT_EQ(document["notes"], request_.notes);
  EXPECT_EQ(document["pub_date"], "2026-05-01T12:00:00Z");
  // The request names no platforms, so these two are the default.
  ASSERT_EQ(document["platforms"].size(), 2u);
  for (const char* key : {"windows-x86_64", "linux-x86_64"}) {
    const auto& entry = document["platforms"][key];
    EXPECT_EQ(entry["url"], summary->url) << key;
    // The signature text is the .sig file in base64; minisign itself must accept the decoded text.
    const std::string signature = base64_decode(entry["signature"]);
    EXPECT_EQ(signature, test::read_file(request_.out_dir / "Ortavine 1.1.0 setup.exe.sig"));
    EXPECT_NE(signature.find("\ntrusted comment: "), std::string::npos);
    // The decoded text goes into a file of its own, so minisign judges what the document carries
    // and not the .sig file published beside it.
    test::write_file(root_ / "check.sig", signature);
    EXPECT_EQ(run("minisign -V -q -p " + (root_ / "key.pub").string() + " -m '" + published.string() +
                  "' -x " + (root_ / "check.sig").string()),
              0);
  }
}

TEST_F(ReleaseTest, LauncherKeyGivenAsBase64OrFileTextAndPlatformsOnRequest) {
  std::string b64;
  {
    const std::string pub = test::read_file(root_ / "key.pub");
    // Base64 takes four characters for each group of three bytes begun, so 100 bytes need 4 * 34 =
    // 136. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator;
    // its return value leaves that out and sets the final length.
    b64.resize(4 * ((pub.size() + 2) / 3));
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        reinterpret_cast<const unsigned char*>(pub.data()),
                                                        static_cast<int>(pub.size()))));
  }
  request_.trusted_pubkey = b64;
  // Naming a platform replaces the default list and does not add to it, so one entry is expected
  // below.
  request_.platforms = {"windows-x86_64"};
  request_.document_name = "beta.json";
  auto summary = publish_release(request_);
  ASSERT_TRUE(summary) << summary.error();
  const auto document = read_json(request_.out_dir / "beta.json");
  EXPECT_EQ(document["platforms"].size(), 1u);
  EXPECT_TRUE(document["platforms"].contains("windows-x86_64"));
  // The chosen document name is used in place of latest.json, not beside it.
  EXPECT_FALSE(fs::exists(request_.out_dir / "latest.json"));
}

TEST_F(ReleaseTest, FailuresNameTheCauseAndWriteNoDocument) {
  ASSERT_EQ(run("minisign -G -W -p " + (root_ / "other.pub").string() + " -s " +
                (root_ / "other.sec").string() + " >/dev/null"),
            0);
  // This file exists and can be read, so the case using it gets past the missing-key error and
  // fails in signing.
  test::write_file(root_ / "not-a-key", "hello\n");
  // change spoils one thing in a copy of the valid request, so the error can only come from that.
  // message_part is the piece of text that names the cause.
  struct Case {
    std::string name;
    std::function<void(ReleaseRequest&)> change;
    std::string message_part;
  };
  const Case cases[] = {
      {"missing file", [&](ReleaseRequest& r) { r.file = root_ / "nope.exe"; },
       "Failed to read release file \"" + (root_ / "nope.exe").string() +
           "\": No such file or directory (os error 2)"},
      {"folder as file", [&](ReleaseRequest& r) { r.file = root_ / "dist"; }, "Is a directory (os error 21)"},
      {"missing key", [&](ReleaseRequest& r) { r.secret_key = root_ / "nope.key"; },
       "Failed to read secret key \"" + (root_ / "nope.key").string() +
           "\": No such file or directory (os error 2)"},
      {"not a key", [&](ReleaseRequest& r) { r.secret_key = root_ / "not-a-key"; }, "Failed to sign with"},
      {"key the launcher doesn't trust",
       [&](ReleaseRequest& r) { r.trusted_pubkey = test::read_file(root_ / "other.pub"); },
       "The launcher's key does not accept this signature"},
      {"launcher key that is no key", [&](ReleaseRequest& r) { r.trusted_pubkey = "bm90IGEga2V5"; },
       "neither a minisign public key file nor its base64"},
      {"bad version", [&](ReleaseRequest& r) { r.version = "1.2"; }, "Refused version \"1.2\""},
      {"relative url", [&](ReleaseRequest& r) { r.url_base = "releases/"; }, "must be an absolute https://"},
      {"bad date", [&](ReleaseRequest& r) { r.pub_date = "2026-05-01"; }, "RFC 3339"},
      {"a tab in the file name, which would add a field to the signed comment",
       [&](ReleaseRequest& r) {
         // The file is created as well, so that its name is the cause of the refusal and not its
         // absence.
         r.file = root_ / "dist" / "setup.exe\tversion:9.9.9";
         test::write_file(r.file, "MZ");
       },
       "its name holds a control character"},
  };
  for (const auto& c : cases) {
    // Each round takes a fresh copy; changing request_ itself would carry one row's defect into
    // the next.
    ReleaseRequest request = request_;
    c.change(request);
    auto result = publish_release(request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().find(c.message_part), std::string::npos) << c.name << ": " << result.error();
    // This matters above all for the untrusted key: the signing key is a good one there, so the
    // run fails only when its signature is held against the launcher's key, and still no document
    // may appear.
    EXPECT_FALSE(fs::exists(request.out_dir / "latest.json")) << c.name;
  }
}

// An encrypted key: refused without its password, used with it. (Each use of such a key costs
// minisign a deliberately slow key derivation, so this stays to the two cases.)
TEST_F(ReleaseTest, EncryptedKeyNeedsItsPassword) {
  // Without -W, minisign asks for a password and then for its repetition, so printf feeds the same
  // line twice. The prompts are discarded with the rest of the output.
  ASSERT_EQ(run("printf 'pw\\npw\\n' | minisign -G -p " + (root_ / "locked.pub").string() + " -s " +
                (root_ / "locked.sec").string() + " >/dev/null 2>&1"),
            0);
  request_.secret_key = root_ / "locked.sec";
  request_.trusted_pubkey = test::read_file(root_ / "locked.pub");
  auto refused = publish_release(request_);
  ASSERT_FALSE(refused);
  // The missing password has to come back as an error that names the option to use, not as a
  // prompt that waits for input.
  EXPECT_EQ(refused.error(), "Failed to sign with \"" + (root_ / "locked.sec").string() +
                                 "\": the key is encrypted and no password was given (--password-file)");
  EXPECT_FALSE(fs::exists(request_.out_dir / "latest.json"));

  // The same request is sent again with only the password added, so that is what makes the
  // difference, and the refused attempt must have left nothing that hinders the second.
  request_.password = "pw";
  auto signed_release = publish_release(request_);
  ASSERT_TRUE(signed_release) << signed_release.error();
  EXPECT_TRUE(fs::exists(request_.out_dir / "latest.json"));
}

}  // namespace
}  // namespace ortavine::publish
