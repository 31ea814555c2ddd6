/*
 * Feeds a fresh window the waits of finished transfers and checks its size afterwards, which
 * follows the shortest wait and not the latest.
 */
#include "launcher/transfer_window.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ortavine::launcher {
namespace {

using namespace std::chrono_literals;

TEST(TransferWindow, CoversTheShortestRoundTripSeen) {
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> waits;
    std::size_t size;
  };
  // A later 100 us pulls the window back down after 50 ms, while 30 ms after 2 ms leaves it at the
  // smallest.
  const Case cases[] = {
      {"no answer yet", {}, TransferWindow::smallest},
      {"answers that never came", {0us, 0us}, TransferWindow::smallest},
      {"loopback", {300us, 120us, 4000us}, TransferWindow::smallest},
      {"4 ms", {4ms}, 64},
      {"a long wait once, then a short one", {50ms, 100us}, TransferWindow::smallest},
      {"queued answers later do not widen it", {2ms, 30ms, 50ms}, TransferWindow::smallest},
      {"50 ms", {52ms, 50ms, 51ms}, TransferWindow::largest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew per case, since a short wait kept from one case would hold down the next.
    TransferWindow window;
    for (const auto wait : c.waits) window.ended(wait);
    EXPECT_EQ(window.size(), c.size);
  }
}

}  // namespace
}  // namespace ortavine::launcher
