// SHA-256 of bytes in memory as lowercase hex, for building manifests in tests; the launcher's own
// digest of files (compute_file_hash) is what these are compared against.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace ortavine::test {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace ortavine::test
