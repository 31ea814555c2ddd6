/*
 * Checks that copies of a CancelSignal share one cancelled state, that a registered callback runs
 * at most once, and that dropping a registration ends its use of captured data.
 */
#include "platform/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ortavine {
namespace {

TEST(CancelSignal, WakesEachRegisteredWaitOnceAndLaterOnesAtOnce) {
  const CancelSignal signal;
  const CancelSignal copy = signal;
  int first = 0, second = 0, removed = 0;
  auto a = signal.on_cancel([&] { ++first; });
  auto b = copy.on_cancel([&] { ++second; });
  {
    auto gone = signal.on_cancel([&] { ++removed; });
  }
  EXPECT_FALSE(copy.cancelled());

  copy.cancel();
  signal.cancel();
  EXPECT_TRUE(signal.cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  auto c = signal.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelSignal, ARegistrationDroppedWhileAnotherThreadCancelsNeverRunsAfterward) {
  for (int round = 0; round < 200; ++round) {
    const CancelSignal signal;
    auto alive = std::make_unique<std::atomic<int>>(0);
    auto registration = signal.on_cancel([counter = alive.get()] { counter->fetch_add(1); });
    std::thread canceller([&] { signal.cancel(); });
    // The reset must either remove the callback before it runs or wait for a run in progress,
    // because the counter is freed right below while the other thread may still be cancelling.
    registration.reset();
    const int seen = alive->load();
    alive.reset();  // a wake-up running now would touch freed memory (the sanitizer build sees it)
    canceller.join();
    EXPECT_LE(seen, 1);
  }
}

}  // namespace
}  // namespace ortavine
