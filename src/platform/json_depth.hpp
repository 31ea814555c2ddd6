// How deeply a JSON document from outside may nest. Every reader of outside JSON refuses deeper
// documents, because the copies, comparisons and writing-back that follow a read recurse once per level.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ortavine::platform {

// Far beyond any real manifest, release document or page message, far below what a stack holds.
inline constexpr std::size_t max_json_depth = 256;

// "nesting deeper than 256 levels", the cause the readers put into their own error forms.
std::string too_deep_text();

// 1-based, counted in bytes, as the readers count them.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Where the first array or object that opens more than max_json_depth levels deep starts, or
// nullopt when none does. Brackets inside strings don't count; the text need not be valid JSON
// beyond that point, so a reader that has taken the text up to there can report this position.
std::optional<TextPosition> find_too_deep(std::string_view text);

}  // namespace ortavine::platform
