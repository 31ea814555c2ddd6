#include <gtest/gtest.h>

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
#include "platform/file_reader.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace ortavine::platform {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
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
  errno = EACCES;
  EXPECT_EQ(last_os_error_text(), "Permission denied (os error 13)");
#endif
}

#ifdef _WIN32
TEST(AppDataDir, IsTheRoamingFolderJoinedWithTheIdentifier) {
  const auto dir = app_data_dir("net.quellmark.ov");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), "net.quellmark.ov");
  EXPECT_EQ(dir->parent_path().filename(), "Roaming");
  EXPECT_EQ(dir->parent_path().parent_path().filename(), "AppData");
}

TEST(TempDir, FollowsTmpThenTemp) {
  ScopedEnv tmp("TMP", "C:\\ov-tmp");
  ScopedEnv temp("TEMP", "C:\\ov-temp");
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
  const auto dir = std::filesystem::path(::testing::TempDir()) / "file_reader";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "three") << "abc";

  auto reader = FileReader::open(dir / "three");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->size().value(), 3u);
  std::byte buffer[2];
  EXPECT_EQ(reader->read(buffer).value(), 2u);
  EXPECT_EQ(reader->read(buffer).value(), 1u);
  EXPECT_EQ(reader->read(buffer).value(), 0u);

#ifdef _WIN32
  // ERROR_FILE_NOT_FOUND from CreateFileW; a directory opens (for its metadata) but can't be read.
  EXPECT_TRUE(test::is_os_error(FileReader::open(dir / "missing").error(), "", "", 2));
  auto directory = FileReader::open(dir);
  ASSERT_TRUE(directory) << directory.error();
  EXPECT_FALSE(directory->is_regular_file().value());
  EXPECT_FALSE(directory->read(buffer));
#else
  EXPECT_EQ(FileReader::open(dir / "missing").error(), "No such file or directory (os error 2)");
  auto directory = FileReader::open(dir);
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->is_regular_file().value());
  EXPECT_EQ(directory->read(buffer).error(), "Is a directory (os error 21)");
#endif
}

}  // namespace
}  // namespace ortavine::platform
