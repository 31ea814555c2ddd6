// UTF-8, read strictly: text from outside (file names, signature files, response bodies, program
// arguments) is checked or shown through these before it is read as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ortavine::platform {

// A code point read from UTF-8 and the number of bytes it took.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;  // 0: no well-formed sequence starts there
};

// The well-formed sequence at the start of `bytes`: overlong forms, surrogates, code points past
// U+10FFFF and cut-off sequences are not.
Utf8Char decode_utf8(std::string_view bytes);

// Appends `code` (a code point up to U+10FFFF) encoded as UTF-8.
void append_utf8(std::string& out, char32_t code);

// Whether all of `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ortavine::platform
