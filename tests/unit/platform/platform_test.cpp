#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OsError, WritesTheSystemMessageAndTheCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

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

  EXPECT_EQ(FileReader::open(dir / "missing").error(), "No such file or directory (os error 2)");
  auto directory = FileReader::open(dir);
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->is_regular_file().value());
  EXPECT_EQ(directory->read(buffer).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace ortavine::platform
