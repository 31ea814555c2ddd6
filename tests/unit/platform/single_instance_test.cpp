// One holder per data folder: later starts hand over to it while it answers, wait for it while it
// starts, and take the folder once it is gone, however it went.
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "scratch_files.hpp"

namespace ortavine::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::scratch_dir("instance"); }
  void TearDown() override { fs::remove_all(root_); }

  std::unique_ptr<RunningInstance> hold(const fs::path& data_dir) {
    auto claimed = claim_instance(data_dir, 5s);
    EXPECT_TRUE(claimed) << claimed.error();
    if (!claimed) return nullptr;
    EXPECT_NE(*claimed, nullptr) << "the folder was held already";
    return std::move(*claimed);
  }

  fs::path root_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsOverToTheHolderOfItsFolderOnly) {
  const std::string deep(70, 'd');  // past what a Unix socket's address holds
  for (const fs::path& data : {root_ / "data", root_ / deep / deep}) {
    auto holder = hold(data);
    ASSERT_NE(holder, nullptr);
    std::atomic<int> later_starts = 0;
    holder->serve([&] {
      ++later_starts;
      return true;
    });
    for (int start = 1; start <= 3; ++start) {
      auto again = claim_instance(data, 5s);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, nullptr) << data;
      EXPECT_EQ(later_starts, start) << data;
    }
    // Another player's folder has a holder of its own.
    auto other = hold(data.parent_path() / "other");
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(later_starts, 3);
  }
}

TEST_F(SingleInstanceTest, AStartDuringTheHoldersStartUpWaitsForIt) {
  auto holder = hold(root_ / "data");
  ASSERT_NE(holder, nullptr);
  auto later = std::async(std::launch::async, [&] { return claim_instance(root_ / "data", 10s); });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout) << "it did not wait for the holder";
  std::atomic<int> later_starts = 0;
  holder->serve([&] {
    ++later_starts;
    return true;
  });
  auto handed_over = later.get();
  ASSERT_TRUE(handed_over) << handed_over.error();
  EXPECT_EQ(*handed_over, nullptr);
  EXPECT_EQ(later_starts, 1);
}

TEST_F(SingleInstanceTest, AHolderOnItsWayOutIsWaitedForAndThenReplaced) {
  auto holder = hold(root_ / "data");
  ASSERT_NE(holder, nullptr);
  // One that declines (its windows are going) is never handed over to.
  holder->serve([] { return false; });
  const auto started = std::chrono::steady_clock::now();
  auto refused = claim_instance(root_ / "data", 400ms);
  ASSERT_FALSE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_TRUE(refused.error().starts_with("another launcher holds ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with(" but did not answer")) << refused.error();

  // A start that comes while it stops answering takes the folder as soon as it has gone.
  holder->stop_serving();
  auto later = std::async(std::launch::async, [&] { return claim_instance(root_ / "data", 10s); });
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  holder.reset();
  auto next = later.get();
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(*next, nullptr);
}

#ifndef _WIN32
TEST_F(SingleInstanceTest, AHolderKilledOutrightLeavesNothingThatStopsTheNextStart) {
  const fs::path data = root_ / "data";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto claimed = claim_instance(data, 5s);
    if (!claimed || !*claimed) ::_exit(3);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(fs::exists(data / "launcher.lock"));
  EXPECT_TRUE(fs::exists(data / "launcher.socket"));

  auto next = hold(data);
  ASSERT_NE(next, nullptr);
  std::atomic<int> later_starts = 0;
  next->serve([&] {
    ++later_starts;
    return true;
  });
  auto again = claim_instance(data, 5s);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, nullptr);
  EXPECT_EQ(later_starts, 1);
}
#endif

}  // namespace
}  // namespace ortavine::platform
