/*
 * Turns digest bytes into hex text and compares or tests such text by plain ASCII ranges, so the
 * locale plays no part.
 */
#include "launcher/digest_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace ortavine::launcher {

std::string lower_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (std::size_t i = 0; i < length; ++i) {
    // The high four bits come first: the byte 0x3f becomes '3', then 'f'.
    text[2 * i] = hex[bytes[i] >> 4];
    text[2 * i + 1] = hex[bytes[i] & 0xf];
  }
  return text;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Uppercase digits fail here, so the downloader passes a manifest's hash through lowercase()
// before asking.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

std::string sha256_text(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), bytes.data(), &length, EVP_sha256(), nullptr);
  // The array has room for OpenSSL's largest digest; SHA-256 fills only 32 bytes of it, and
  // `length` keeps the rest out of the text.
  return lower_hex(bytes.data(), length);
}

}  // namespace ortavine::launcher
