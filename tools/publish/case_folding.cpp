/*
 * Folds UTF-8 text one character at a time: each is decoded, its code point looked up by binary
 * search in a table, and the result appended, so names that differ only in letter case come out
 * equal.
 */
#include "case_folding.hpp"

#include <algorithm>
#include <iterator>

#include "platform/utf8.hpp"

namespace ortavine::publish {

namespace {

struct Folding {
  char32_t from;
  char32_t to;
};

// From the Unicode Character Database the build machine has (Debian's unicode-data).
constexpr Folding foldings[] = {
#include "case_folding_table.inc"
};

}  // namespace

char32_t simple_case_fold(char32_t code) {
  // The search needs the table sorted by `from`. It stops at the first entry not below `code`,
  // which may belong to another code point, hence the equality test.
  const auto found = std::lower_bound(std::begin(foldings), std::end(foldings), code,
                                      [](const Folding& folding, char32_t c) { return folding.from < c; });
  return found != std::end(foldings) && found->from == code ? found->to : code;
}

std::string case_folded(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  while (!text.empty()) {
    const auto next = platform::decode_utf8(text);
    // Length 0 means no character starts here; stepping one byte keeps the loop moving.
    if (next.length == 0) {
      folded += text.front();
      text.remove_prefix(1);
      continue;
    }
    platform::append_utf8(folded, simple_case_fold(next.code));
    text.remove_prefix(next.length);
  }
  return folded;
}

}  // namespace ortavine::publish
