/*
 * Exercises the layer over the operating system: error texts, folder lookup, file reading, writing
 * and locking, together with a JSON nesting check and UTF-8 conversion. Expected values are
 * spelled out per platform where error numbers, environment variables or file kinds differ. Tests
 * that touch the disk build a folder for themselves, and tests that depend on environment
 * variables set them through a guard that restores them. The table-driven tests put the row's name
 * into each failure message, so a failing row can be found without a debugger.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os_error_check.hpp"
#include "platform/file_lock.hpp"
#include "platform/file_reader.hpp"
#include "platform/file_writer.hpp"
#include "platform/folders.hpp"
#include "platform/json_depth.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"
#include "scratch_files.hpp"

namespace ortavine::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string before set runs, because the pointer from getenv may go
  // stale once the environment changes. A variable that was absent leaves old_ empty. The name is
  // kept as a bare pointer, so it must outlive the object; the tests pass literals.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An empty old_ passes null and so removes the variable again. Guards for one variable can nest:
  // the inner one is destroyed first and brings back what the outer one had set.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");  // an empty value removes the variable
#else
    value ? ::setenv(name_, value, 1) : ::unsetenv(name_);
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

// errno values (the C runtime, <filesystem>'s generic category) and the system's own codes are two
// tables; on Windows they differ, so each code must be read by its own.
TEST(OsError, ReadsErrnoValuesAndSystemCodesEachByTheirOwnTable) {
  // make_error_code gives an errc value the generic category, so the overload has to choose the
  // errno table by the category and not by the number.
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::file_exists)), errno_error_text(EEXIST));
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::generic_category())), errno_error_text(EACCES));
#ifdef _WIN32
  EXPECT_TRUE(test::is_os_error(errno_error_text(EEXIST), "", "", 17));
  EXPECT_EQ(os_error_text(std::error_code(ERROR_ALREADY_EXISTS, std::system_category())),
            os_error_text(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(test::is_os_error(os_error_text(ERROR_ALREADY_EXISTS), "", "", 183));
  // 17 is EEXIST to the C runtime and ERROR_NOT_SAME_DEVICE to the system.
  EXPECT_NE(errno_error_text(17), os_error_text(17));
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(test::is_os_error(last_os_error_text(), "", "", 5));
#else
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errno_error_text(EEXIST), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(std::error_code(EEXIST, std::system_category())), "File exists (os error 17)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  // The function reads the thread's current error, so errno is set directly before the call; a
  // library call in between could overwrite it.
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
#endif
}

#ifdef _WIN32
TEST(AppDataDir, IsTheRoamingFolderJoinedWithTheIdentifier) {
  const auto dir = app_data_dir("net.quellmark.ov");
  ASSERT_TRUE(dir) << dir.error();
  // The folder depends on the account that runs the test, so only its last three components are
  // compared.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "net.quellmark.ov");
  EXPECT_EQ(dir->parent_path().filename(), "Roaming");
  EXPECT_EQ(dir->parent_path().parent_path().filename(), "AppData");
}

TEST(TempDir, FollowsTmpThenTemp) {
  ScopedEnv tmp("TMP", "C:\\ov-tmp");
  ScopedEnv temp("TEMP", "C:\\ov-temp");
  // TMP wins while both are set. The trailing separator is part of the expectation: as paths,
  // "C:\ov-tmp" and "C:\ov-tmp\" compare unequal.
  EXPECT_EQ(temp_dir(), std::filesystem::path("C:\\ov-tmp\\"));
  {
    ScopedEnv no_tmp("TMP", nullptr);
    EXPECT_EQ(temp_dir(), std::filesystem::path("C:\\ov-temp\\"));
  }
}
#else
TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
    EXPECT_EQ(app_data_dir("net.quellmark.ov").value(), "/data/xdg/net.quellmark.ov");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    // HOME is set as well, so the result does not depend on the account running the test.
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(app_data_dir("net.quellmark.ov").value(), "/home/ann/.local/share/net.quellmark.ov");
  }
  {
    // A relative XDG_DATA_HOME is not valid and falls back to the home folder.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(app_data_dir("x").value(), "/home/ann/.local/share/x");
  }
}

TEST(TempDir, FollowsTmpdir) {
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/ov");
    EXPECT_EQ(temp_dir(), "/var/tmp/ov");
  }
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(temp_dir(), "/tmp");
}
#endif

TEST(FileReader, ReadsInChunksAndDescribesFailures) {
  const auto dir = test::scratch_dir("file_reader");
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(dir / "three") << "abc";

  auto reader = FileReader::open(dir / "three");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->size().value(), 3u);
  // A buffer smaller than the file forces several reads: three bytes arrive as 2, then 1, then 0.
  // The zero is a successful result that means the end, not an error.
  std::byte buffer[2];
  EXPECT_EQ(reader->read(buffer).value(), 2u);
  EXPECT_EQ(reader->read(buffer).value(), 1u);
  EXPECT_EQ(reader->read(buffer).value(), 0u);

#ifdef _WIN32
  // ERROR_FILE_NOT_FOUND from CreateFileW; a directory is refused like every other non-file
  // (ERROR_INVALID_FUNCTION).
  EXPECT_TRUE(test::is_os_error(FileReader::open(dir / "missing").error(), "", "", 2));
  EXPECT_TRUE(test::is_os_error(FileReader::open(dir).error(), "", "", 1));
#else
  EXPECT_EQ(FileReader::open(dir / "missing").error(), "No such file or directory (os error 2)");
#endif
}

#ifndef _WIN32
TEST(FileReader, RefusesAnythingButARegularFileWithoutWaiting) {
  const auto dir = test::scratch_dir("file_reader_kinds");
  std::filesystem::create_directories(dir);
  // Nobody ever opens this FIFO for writing: an open that waited for a writer would never return.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  // The link gets the same error as the FIFO it points to, so by default the kind of the target is
  // what counts, not the kind of the name.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir, "Is a directory (os error 21)"},
      {dir / "fifo", "Invalid argument (os error 22)"},
      {dir / "link-to-fifo", "Invalid argument (os error 22)"},
      {"/dev/null", "Invalid argument (os error 22)"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(FileReader::open(path).error(), error) << path;
  std::filesystem::remove_all(dir);
}
#endif

// try_lock answers on two levels: the outer result fails when the system reports an error, and the
// inner optional is empty when someone else holds a conflicting lock. Being refused is therefore
// no error, which is why the checks below look at both levels separately.
TEST(FileLock, ExcludesByKindAndTwoOfOneProcessExcludeEachOther) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "file_lock";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "lock";
  using Kind = FileLock::Kind;
  struct Case {
    Kind held;
    Kind asked;
    bool granted;
  };
  const Case cases[] = {
      {Kind::Shared, Kind::Shared, true},
      {Kind::Shared, Kind::Exclusive, false},
      {Kind::Exclusive, Kind::Shared, false},
      {Kind::Exclusive, Kind::Exclusive, false},
  };
  for (const auto& c : cases) {
    const auto name = ::testing::Message()
                      << "held " << static_cast<int>(c.held) << ", asked " << static_cast<int>(c.asked);
    auto held = FileLock::try_lock(path, c.held);
    ASSERT_TRUE(held && *held) << name;
    // Both requests come from this process. POSIX record locks belong to the process and would let
    // the second one through, so the lock has to conflict between two separate holders.
    auto asked = FileLock::try_lock(path, c.asked);
    ASSERT_TRUE(asked) << name << ": " << asked.error();
    EXPECT_EQ(asked->has_value(), c.granted) << name;
    // In the shared/shared row this second lock was granted; unless it is released here, the
    // exclusive request at the end would fail because of it.
    asked->reset();
    // Dropping the holder releases it, also when it was moved first.
    FileLock moved = std::move(**held);
    // The lock passes from held to moved to gone and is released when gone ends, while the emptied
    // objects are destroyed without harm. The exclusive request afterward shows that no holder is
    // left, since even a shared one would block it.
    held->reset();
    { FileLock gone = std::move(moved); }
    auto after = FileLock::try_lock(path, Kind::Exclusive);
    ASSERT_TRUE(after) << name;
    EXPECT_TRUE(after->has_value()) << name;
  }
  std::filesystem::remove_all(dir);
}

#ifndef _WIN32
TEST(Links, RefusedWhereOnlyTheLauncherWrites) {
  // What the launcher alone writes: a link planted at the name is refused, and its target untouched.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "no_follow";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "target") << "precious";
  std::filesystem::create_symlink(dir / "target", dir / "link");
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(FileLock::try_lock(dir / "link", FileLock::Kind::Exclusive).error(), loop);
  EXPECT_EQ(FileReader::open(dir / "link", FileReader::Links::Refuse).error(), loop);
  EXPECT_TRUE(FileReader::open(dir / "link"));  // elsewhere links are followed as before
  // Both modes are tried because each could open the file in its own way; one that truncated
  // through the link would empty the target checked below.
  for (bool start_over : {false, true}) {
    auto writer = FileWriter::open_partial(dir / "link", dir / "destination", start_over);
    EXPECT_EQ(writer.error(), loop) << start_over;
  }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // nobody reads it: an open must not wait
  EXPECT_FALSE(FileWriter::open_partial(dir / "fifo", dir / "destination", false));
  // A refusal must leave the folder as it was: the planted link and FIFO are still there, the
  // target keeps its text and no destination appears.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
  std::ifstream in(dir / "target");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "destination"));
  std::filesystem::remove_all(dir);
}
#endif

TEST(JsonDepth, FindsTheFirstContainerPastTheLimit) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // An empty position means that nothing is too deep. Otherwise it names the first bracket past
  // the limit, with line and column both counted from 1.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::pair<std::size_t, std::size_t>> at;  // line and column
  };
  const Case cases[] = {
      {"at the limit", nested(256), std::nullopt},
      {"one past", nested(257), std::pair{1u, 257u}},
      {"100,000 levels", nested(100000), std::pair{1u, 257u}},
      {"siblings don't add up", "[" + nested(255) + "," + nested(255) + "]", std::nullopt},
      {"objects and arrays alike", std::string(128, '[') + std::string(129, '{'), std::pair{1u, 257u}},
      {"brackets in strings don't count", "[\"" + std::string(300, '[') + "\"]", std::nullopt},
      {"nor after an escaped quote", "[\"\\\"" + std::string(300, '{') + "\"]", std::nullopt},
      {"lines are counted", "[\n" + nested(256) + "]", std::pair{2u, 256u}},
  };
  for (const auto& c : cases) {
    const auto found = find_too_deep(c.text);
    if (!c.at) {
      EXPECT_FALSE(found) << c.what;
      continue;
    }
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(std::pair(found->line, found->column), *c.at) << c.what;
  }
  EXPECT_EQ(too_deep_text(), "nesting deeper than 256 levels");
}

// The boundaries of well-formed UTF-8: each case is the first sequence of its text.
TEST(Utf8, ReadsWellFormedSequencesAndNothingElse) {
  struct Case {
    const char* what;
    std::string_view bytes;
    char32_t code;
    std::size_t length;  // 0: refused
  };
  // The refused rows sit right beside the accepted ones. E0 A0 80 gives 0x20 << 6 = 0x800, the
  // lowest value that needs three bytes; E0 9F BF would give 0x7FF, which fits in two, so it is
  // overlong. F4 90 80 80 would give 0x110000, one past the last code point.
  const Case cases[] = {
      {"ASCII", "A", U'A', 1},
      {"two bytes, lowest", "\xC2\x80", 0x80, 2},
      {"three bytes, lowest", "\xE0\xA0\x80", 0x800, 3},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"first after them", "\xEE\x80\x80", 0xE000, 3},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 0x10000, 4},
      {"the last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"overlong two", "\xC1\xBF", 0, 0},
      {"overlong three", "\xE0\x9F\xBF", 0, 0},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0, 0},
      {"a surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"a lead byte past F4", "\xF5\x80\x80\x80", 0, 0},
      {"a lone continuation byte", "\x80", 0, 0},
      {"cut off", "\xE2\x82", 0, 0},
      {"a continuation byte missing", "\xE2\x28\xA1", 0, 0},
  };
  for (const auto& c : cases) {
    const auto read = decode_utf8(c.bytes);
    EXPECT_EQ(read.length, c.length) << c.what;
    // A refused sequence is judged by its length of 0 alone. For an accepted one, append_utf8 must
    // rebuild the same bytes, so reading and writing agree at each boundary.
    if (c.length != 0) {
      EXPECT_EQ(read.code, c.code) << c.what;
      std::string written;
      append_utf8(written, c.code);
      EXPECT_EQ(written, c.bytes) << c.what;
    }
    // is_utf8 judges the whole text while decode_utf8 reads its first sequence; the two can be
    // compared because an accepted row holds exactly one sequence.
    EXPECT_EQ(is_utf8(c.bytes), c.length != 0) << c.what;
  }
  EXPECT_TRUE(is_utf8(""));
  EXPECT_FALSE(is_utf8("ok\xC3"));
  // Each byte that starts nothing well-formed becomes one U+FFFD; the rest stays as it was.
  EXPECT_EQ(lossy_utf8("a\xC3\xA9\xFF\xE2\x82z\xF0\x9F\x8E\xAE"),
            "a\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xF0\x9F\x8E\xAE");
}

}  // namespace
}  // namespace ortavine::platform
