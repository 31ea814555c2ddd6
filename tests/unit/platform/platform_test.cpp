#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_reader.hpp"
#include "platform/folders.hpp"
#include "platform/json_depth.hpp"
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
}

TEST(FileReader, RefusesAnythingButARegularFileWithoutWaiting) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "file_reader_kinds";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Nobody ever opens this FIFO for writing: an open that waited for a writer would never return.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink(dir / "fifo", dir / "link-to-fifo");
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir, "Is a directory (os error 21)"},
      {dir / "fifo", "Invalid argument (os error 22)"},
      {dir / "link-to-fifo", "Invalid argument (os error 22)"},
      {"/dev/null", "Invalid argument (os error 22)"},
  };
  for (const auto& [path, error] : cases) EXPECT_EQ(FileReader::open(path).error(), error) << path;
  std::filesystem::remove_all(dir);
}

TEST(JsonDepth, FindsTheFirstContainerPastTheLimit) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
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

}  // namespace
}  // namespace ortavine::platform
