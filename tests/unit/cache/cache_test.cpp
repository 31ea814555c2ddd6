#include "launcher/cache.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "os_error_check.hpp"
#include "scratch_files.hpp"
#include "shell/fake/fake_shell.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::scratch_dir("cache");
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
};

TEST_F(CacheTest, GetCacheDirCreatesTheDirectoryOnEveryCall) {
  shell::FakeApp app(root_ / "data" / "net.quellmark.ov");
  auto dir = get_cache_dir(app);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root_ / "data" / "net.quellmark.ov" / "game_cache");
  EXPECT_TRUE(fs::is_directory(*dir));

  // Removed by the user between two calls: made again, empty.
  test::write_file(*dir / "index.html", "x");
  fs::remove_all(*dir);
  ASSERT_TRUE(get_cache_dir(app));
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(fs::is_empty(*dir));
}

TEST_F(CacheTest, GetCacheDirFailures) {
  shell::FakeApp no_data_dir(Error("unknown path"));
  EXPECT_EQ(get_cache_dir(no_data_dir).error(), "Failed to get app data dir: unknown path");
  EXPECT_EQ(get_cache_info(no_data_dir).error(), "Failed to get app data dir: unknown path");

  // A file where the cache directory should be.
  test::write_file(root_ / "app" / "game_cache", "not a directory");
  shell::FakeApp blocked(root_ / "app");
  // std::filesystem reports errno values on Windows too (EEXIST, not a Win32 code).
  EXPECT_TRUE(
      test::is_os_error(get_cache_dir(blocked).error(), "Failed to create cache dir: ", "File exists", 17));

  // A file where a parent directory should be.
  test::write_file(root_ / "file", "x");
  shell::FakeApp under_file(root_ / "file" / "app");
  // Windows has no ENOTDIR here: the file itself is what can't be made a directory.
  EXPECT_TRUE(test::is_os_error(get_cache_dir(under_file).error(),
                                "Failed to create cache dir: ", "Not a directory", 20, 17));
}

TEST_F(CacheTest, ComputeFileHash) {
  test::write_file(root_ / "empty", "");
  test::write_file(root_ / "abc", "abc");
  EXPECT_EQ(compute_file_hash(root_ / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_file_hash(root_ / "abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Larger than one read chunk, and not a multiple of it: one million 'a' is a published test vector.
  test::write_file(root_ / "million", std::string(1'000'000, 'a'));
  EXPECT_EQ(compute_file_hash(root_ / "million").value(),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Several chunks whose contents differ, so a chunk read twice, skipped or out of order shows.
  std::string four_chunks((3 << 20) + 5, '\0');
  for (std::size_t i = 0; i < four_chunks.size(); ++i) four_chunks[i] = static_cast<char>(i % 251);
  test::write_file(root_ / "big", four_chunks);
  EXPECT_EQ(compute_file_hash(root_ / "big").value(),
            "b01669d77761c4dfdfc8fb927821087bcf5c9ef1f917c4f1f8504e529f19edab");

  // ERROR_FILE_NOT_FOUND is 2 like ENOENT; reading a directory is ERROR_INVALID_FUNCTION on Windows.
  EXPECT_TRUE(test::is_os_error(compute_file_hash(root_ / "missing").error(),
                                "Failed to read file: ", "No such file or directory", 2));
  EXPECT_TRUE(
      test::is_os_error(compute_file_hash(root_).error(), "Failed to read file: ", "Is a directory", 21, 1));
}

TEST_F(CacheTest, ComputeFileHashOfAnUnreadableFile) {
  if (!test::owner_can_be_locked_out())
    GTEST_SKIP() << "no permission bits that lock the owner out (root, or Windows)";
  test::write_file(root_ / "locked", "x");
  fs::permissions(root_ / "locked", fs::perms::none);
  EXPECT_EQ(compute_file_hash(root_ / "locked").error(),
            "Failed to read file: Permission denied (os error 13)");
}

TEST(ResolveCachePath, AcceptsRelativePathsAndRefusesTheRest) {
  const fs::path cache = "/data/game_cache";
  struct Case {
    std::string_view manifest_path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"index.html", cache / "index.html"},
      {"assets/app.js", cache / "assets/app.js"},
#ifdef _WIN32
      // A separator on Windows: the same file as assets/app.js.
      {"assets\\app.js", cache / "assets\\app.js"},
      {"assets\\..\\x", std::nullopt},
      // Windows ignores letter case and trailing dots and spaces: these name the launcher's folder.
      {".Ortavine-Launcher\\lock", std::nullopt},
      {".ortavine-launcher. /lock", std::nullopt},
#else
      // Outside Windows a backslash is an ordinary character of a name.
      {"assets\\app.js", cache / "assets\\app.js"},
#endif
      {"a//b", cache / "a//b"},
      {"./a", cache / "./a"},
      {"a..b/c..", cache / "a..b/c.."},
      {"sp ace.png", cache / "sp ace.png"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"assets/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"C:x", std::nullopt},
      {"x:stream", std::nullopt},
      {std::string_view("a\0b", 3), std::nullopt},
      // The launcher's own folder, however the path gets there; deeper down the name is a game's.
      {".ortavine-launcher", std::nullopt},
      {".ortavine-launcher/lock", std::nullopt},
      {"./.ortavine-launcher/partial/x.part", std::nullopt},
      {"//.ortavine-launcher/x", std::nullopt},
      {"a/.ortavine-launcher/x", cache / "a/.ortavine-launcher/x"},
      {".ortavine-launcher2/x", cache / ".ortavine-launcher2/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_cache_path(cache, c.manifest_path), c.expected) << "manifest path: " << c.manifest_path;
  }
}

#ifdef _WIN32
// The launcher's folder has an 8.3 short name where the volume makes them; a manifest path through
// it must be refused like the long name, while another name with a "~" stays a game's.
TEST_F(CacheTest, ResolveCachePathRefusesTheLauncherFolderByItsShortName) {
  const fs::path cache = root_ / "game_cache";
  ASSERT_TRUE(launcher_folder(cache, "partial"));
  std::wstring short_path(MAX_PATH, L'\0');
  const DWORD length = GetShortPathNameW((cache / launcher_folder_name).c_str(), short_path.data(), MAX_PATH);
  ASSERT_GT(length, 0u);
  short_path.resize(length);
  const std::string short_name = fs::path(short_path).filename().string();
  if (short_name == launcher_folder_name) GTEST_SKIP() << "this volume makes no short names";
  ASSERT_NE(short_name.find('~'), std::string::npos) << short_name;

  EXPECT_EQ(resolve_cache_path(cache, short_name + "/partial/x.part"), std::nullopt) << short_name;
  EXPECT_EQ(resolve_cache_path(cache, short_name), std::nullopt) << short_name;
  EXPECT_EQ(resolve_cache_path(cache, "SAVE~1/x"), cache / "SAVE~1/x");
}
#endif

TEST(QuotedForm, EscapesAsTheReportShowsNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "\"index.html\""},
      {"it's", "\"it\\'s\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Users\\Ann", "\"C:\\\\Users\\\\Ann\""},
      {"tab\tnew\nret\r", "\"tab\\tnew\\nret\\r\""},
      {std::string_view("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x98\x85", "\"caf\xc3\xa9 \xe2\x98\x85\""},  // printable letters and symbols stay
      {"e\xcc\x81", "\"e\\u{301}\""},                                // a combining mark
      {"zero\xe2\x80\x8bwidth", "\"zero\\u{200b}width\""},           // a format character
      {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},                           // a space other than U+0020
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},                          // bytes that are not UTF-8
      {"\xe0\xa4\x95\xe0\xa4\x83", "\"\xe0\xa4\x95\\u{903}\""},      // a spacing combining mark
      {"\xef\xbe\x9e\xf0\x9f\x8f\xbb",
       "\"\\u{ff9e}\xf0\x9f\x8f\xbb\""},  // extends a grapheme; a modifier symbol
      {"\xe2\x80\xa8\xee\x80\x80\xef\xbf\xbf",
       "\"\\u{2028}\\u{e000}\\u{ffff}\""},                                      // separator, private, nonchar
      {"\xf0\x9f\x8e\xae\xf4\x8f\xbf\xbd", "\"\xf0\x9f\x8e\xae\\u{10fffd}\""},  // astral: emoji stays
      {"\xc0\xaf\xed\xa0\x80", "\"\\xc0\\xaf\\xed\\xa0\\x80\""},           // overlong "/", encoded surrogate
      {"\xf4\x90\x80\x80\xe2\x82", "\"\\xf4\\x90\\x80\\x80\\xe2\\x82\""},  // past U+10FFFF, cut short
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(text), expected) << expected;
}

// Windows file names are UTF-16 and may hold a surrogate without its partner.
TEST(QuotedForm, Utf16NamesShowLoneSurrogates) {
  const std::pair<std::u16string_view, std::string_view> cases[] = {
      {u"C:\\Users\\Ann", "\"C:\\\\Users\\\\Ann\""},
      {u"caf\u00e9 \U0001F3AE", "\"caf\xc3\xa9 \xf0\x9f\x8e\xae\""},
      {u"a\xd800"
       u"b",
       "\"a\\u{d800}b\""},
      {std::u16string_view(u"\xdc00\xd83c", 2), "\"\\u{dc00}\\u{d83c}\""},  // reversed pair: two lone halves
      {u"it's\t\u0903", "\"it\\'s\\t\\u{903}\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(text), expected) << expected;
}

TEST_F(CacheTest, CacheInfoReport) {
  shell::FakeApp app(root_ / "app");
  // The path as the report quotes it: on Windows every backslash doubled.
  std::string shown = (root_ / "app" / "game_cache").string();
  for (auto at = shown.find('\\'); at != std::string::npos; at = shown.find('\\', at + 2))
    shown.insert(at, 1, '\\');
  const std::string first = "Cache directory: \"" + shown + "\"\n";
  EXPECT_EQ(get_cache_info(app).value(), first + "Files in cache:\n");

  test::write_file(root_ / "app/game_cache/index.html", "<html>");
  test::write_file(root_ / "app/game_cache/assets/app.js", "x");
  test::write_file(root_ / "app/game_cache/it's.png", "x");
  auto report = get_cache_info(app).value();
  // Entries come in the system's order; compare them as a set of lines.
  ASSERT_TRUE(report.starts_with(first + "Files in cache:\n")) << report;
  const std::string entries = report.substr(first.size() + std::string("Files in cache:\n").size());
  EXPECT_EQ(entries.size(), std::string("  - \"index.html\"\n  - \"assets\"\n  - \"it\\'s.png\"\n").size());
  EXPECT_NE(entries.find("  - \"index.html\"\n"), std::string::npos);
  EXPECT_NE(entries.find("  - \"assets\"\n"), std::string::npos);
  EXPECT_NE(entries.find("  - \"it\\'s.png\"\n"), std::string::npos);
  EXPECT_EQ(report.find("app.js"), std::string::npos);

  // The launcher's own folder is no game file: the report leaves it out.
  ASSERT_TRUE(launcher_folder(root_ / "app/game_cache", "partial"));
  EXPECT_EQ(get_cache_info(app).value(), report);
}

TEST_F(CacheTest, LauncherFolderIsARealDirectoryWhateverStoodThere) {
  const fs::path cache = root_ / "game_cache";
  const fs::path elsewhere = root_ / "elsewhere";
  test::write_file(elsewhere / "kept", "mine");
  fs::create_directories(cache);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a file", [&] { test::write_file(cache / launcher_folder_name, "x"); }},
#ifndef _WIN32
      {"a link to a folder elsewhere",
       [&] { fs::create_directory_symlink(elsewhere, cache / launcher_folder_name); }},
#endif
  };
  for (const auto& c : cases) {
    fs::remove_all(cache / launcher_folder_name);
    c.plant();
    auto folder = launcher_folder(cache, "partial");
    ASSERT_TRUE(folder) << c.name << ": " << folder.error();
    EXPECT_EQ(*folder, cache / launcher_folder_name / "partial") << c.name;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(cache / launcher_folder_name))) << c.name;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder))) << c.name;
  }
  EXPECT_EQ(test::read_file(elsewhere / "kept"), "mine");
  EXPECT_FALSE(fs::exists(elsewhere / "partial"));
}

TEST_F(CacheTest, CacheInfoWhenTheDirectoryCannotBeListed) {
  if (!test::owner_can_be_locked_out())
    GTEST_SKIP() << "no permission bits that lock the owner out (root, or Windows)";
  shell::FakeApp app(root_ / "app");
  ASSERT_TRUE(get_cache_dir(app));
  fs::permissions(root_ / "app/game_cache", fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_TRUE(get_cache_info(app)->ends_with("\nError reading directory: Permission denied (os error 13)\n"));
  fs::permissions(root_ / "app/game_cache", fs::perms::owner_all);
}

}  // namespace
}  // namespace ortavine::launcher
