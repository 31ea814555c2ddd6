#include "launcher/printable.hpp"

#include <algorithm>
#include <iterator>

namespace ortavine::launcher {

namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Ascending, disjoint ranges of the code points that are not shown as they are.
constexpr Range not_printable[] = {
#include "printable_table.inc"
};

}  // namespace

bool printable(char32_t c) {
  const auto after = std::upper_bound(std::begin(not_printable), std::end(not_printable), c,
                                      [](char32_t value, const Range& range) { return value < range.first; });
  return after == std::begin(not_printable) || std::prev(after)->last < c;
}

}  // namespace ortavine::launcher
