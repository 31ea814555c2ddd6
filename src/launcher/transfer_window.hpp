// How many requests a download keeps in flight at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace ortavine::launcher {

// Enough requests to cover the link's round trip, and no more: on a fast link each request in
// flight beyond a few costs memory and work and buys nothing, and a game of many small files pays
// for it in time. The round trip is the shortest wait for an answer seen so far; until the first
// answer the window is the smallest.
class TransferWindow {
 public:
  static constexpr std::size_t smallest = 32;
  // As many streams as nginx lets one HTTP/2 connection carry by default (and the client asks no
  // more of a connection); a server that allows fewer gets the rest on a further connection.
  static constexpr std::size_t largest = 128;
  // Requests a client completes per second at the most (small files, a fast machine), doubled for
  // slack: the window covers one round trip at that rate.
  static constexpr double requests_per_second = 2 * 8000.0;

  // A request ended; `answered_after` is how long its answer took to begin (zero: none came).
  void ended(std::chrono::microseconds answered_after) {
    if (answered_after.count() <= 0 || answered_after >= round_trip_) return;
    round_trip_ = answered_after;
    const double wanted = std::chrono::duration<double>(round_trip_).count() * requests_per_second;
    size_ = std::clamp(static_cast<std::size_t>(wanted), smallest, largest);
  }

  std::size_t size() const { return size_; }

 private:
  std::chrono::microseconds round_trip_ = std::chrono::microseconds::max();
  std::size_t size_ = smallest;
};

}  // namespace ortavine::launcher
