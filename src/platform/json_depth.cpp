/*
 * Scans the text once, byte by byte, tracking position, bracket depth and string state, without
 * parsing or recursion.
 */
#include "platform/json_depth.hpp"

namespace ortavine::platform {

std::string too_deep_text() { return "nesting deeper than " + std::to_string(max_json_depth) + " levels"; }

std::optional<TextPosition> find_too_deep(std::string_view text) {
  TextPosition at;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    } else {
      ++at.column;
    }
    if (in_string) {
      // The byte after a backslash can't end the string: in "a\"[" the bracket is still content.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The 257th open bracket is returned, its own column already counted.
      if (++depth > max_json_depth) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace ortavine::platform
