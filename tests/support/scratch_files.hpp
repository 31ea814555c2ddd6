// Files for unit tests: a fresh folder for each test, and whole files written and read back.
// Header-only, so tests that need no HTTPS server can use it too.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace ortavine::test {

// std::filesystem makes no links on Windows with this C++ library (nor does wine), and permission
// bits that lock the owner out are POSIX and never lock out root: tests of those guard themselves.
constexpr bool can_make_links() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

inline bool owner_can_be_locked_out() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

// <gtest's temp dir>/<prefix>_<test name>_<process>_<n>, not made yet. The process id and the
// count keep apart the folders of two test programs (two checkouts) running the same test at once.
inline std::filesystem::path scratch_dir(std::string_view prefix) {
#ifdef _WIN32
  const unsigned long process = ::GetCurrentProcessId();
#else
  const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
  static std::atomic<unsigned> made = 0;
  const auto dir =
      std::filesystem::path(::testing::TempDir()) /
      (std::string(prefix) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
       std::to_string(process) + "_" + std::to_string(made++));
  // A folder left by an earlier process of the same id.
  std::filesystem::remove_all(dir);
  return dir;
}

// Writes `bytes` as the whole file, making the folders above it.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace ortavine::test
