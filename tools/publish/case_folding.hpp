// Unicode simple case folding of file names: how a file system that ignores letter case (Windows,
// a macOS disk) decides that two names are one file.
#pragma once

#include <string>
#include <string_view>

namespace ortavine::publish {

// The code point's simple case folding (itself when Unicode folds it to nothing else).
char32_t simple_case_fold(char32_t code);

// `text` with every well-formed UTF-8 character folded; bytes that start none are kept as they are.
std::string case_folded(std::string_view text);

}  // namespace ortavine::publish
