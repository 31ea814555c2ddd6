// UTF-8 checks for text that comes from outside (signature files, response bodies, program
// arguments) before it is read as text or shown to the page.
#pragma once

#include <string>
#include <string_view>

namespace ortavine::updater {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_utf8(std::string_view bytes);

// `bytes` as UTF-8, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ortavine::updater
