// SHA-256 digests as text: lowercase hex, compared with letter case aside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ortavine::launcher {

std::string lower_hex(const unsigned char* bytes, std::size_t length);

bool same_digest(std::string_view a, std::string_view b);

// 64 lowercase hex digits: a SHA-256 written the way this launcher writes it.
bool is_lower_hex_digest(std::string_view text);

std::string lowercase(std::string_view text);

// The SHA-256 of `text`, in lowercase hex.
std::string sha256_text(std::string_view text);

}  // namespace ortavine::launcher
