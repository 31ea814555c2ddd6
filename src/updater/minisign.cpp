#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "platform/file_reader.hpp"
#include "platform/utf8.hpp"

namespace ortavine::updater {

namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view different_key =
    "The signature was created with a different key than the one provided";
constexpr std::string_view verification_failed = "The signature verification failed";
constexpr std::string_view trusted_comment_prefix = "trusted comment: ";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits decoded text into lines; a final "\n" ends the last line rather than opening an empty one,
// and a "\r" before a "\n" belongs to the line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The outer layer shared by keys and signatures: base64, then UTF-8 text.
Result<std::string> decode_outer(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return Error(bytes.error());
  std::string decoded(bytes->begin(), bytes->end());
  if (!platform::is_utf8(decoded)) {
    return Error(
        "The signature " + std::string(text) +
        " could not be decoded, please check if it is a valid base64 string. The signature must be the "
        "contents of the `.sig` file produced when the release was signed, as a string.");
  }
  return decoded;
}

// A base64 line inside the decoded text must hold exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_inner(std::string_view line, std::size_t size) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return Error(std::string(invalid_encoding));
  return bytes;
}

// "Ed" for a signature of the message itself, "ED" for one of its BLAKE2b-512 digest; a key may carry
// either, since it is the signature that says which was used.
Result<bool> read_prehashed(const std::vector<std::uint8_t>& bytes) {
  if (bytes[0] == 'E' && bytes[1] == 'd') return false;
  if (bytes[0] == 'E' && bytes[1] == 'D') return true;
  return Error(std::string(unsupported_algorithm));
}

// Trailing empty lines are allowed; anything else beyond `count` lines is not.
bool has_lines(const std::vector<std::string_view>& lines, std::size_t count) {
  if (lines.size() < count) return false;
  for (std::size_t i = count; i < lines.size(); ++i) {
    if (!lines[i].empty()) return false;
  }
  return true;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPointer = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContextPointer = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  PkeyPointer key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdContextPointer context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// The signature over the message (or its digest), then the global signature that binds the trusted
// comment to it.
Result<void> check_signatures(const PublicKey& key, const Signature& signature,
                              std::span<const std::uint8_t> signed_bytes) {
  if (!ed25519_verify(key.key, signature.signature, signed_bytes))
    return Error(std::string(verification_failed));
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify(key.key, signature.global_signature, global_message)) {
    return Error(std::string(verification_failed));
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return Error(std::string("Invalid input length."));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c == '=' && last && k >= 2) {
        // Padding only at the end: "xx==" or "xxx=".
        if (k == 2 && text[i + 3] != '=')
          return Error("Invalid padding at offset " + std::to_string(i + k) + ".");
        values[k] = 0;
        ++padding;
        continue;
      }
      values[k] = padding > 0 ? -1 : base64_value(c);
      if (values[k] < 0) {
        return Error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i + k) + ".");
      }
    }
    const std::uint32_t group =
        (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
        (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Bits that the padding drops must be zero, so every byte string has exactly one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return Error("Invalid last symbol " +
                   std::to_string(static_cast<unsigned char>(text[i + 3 - padding])) + ", offset " +
                   std::to_string(i + 3 - padding) + ".");
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

Result<PublicKey> decode_public_key(std::string_view text) {
  auto decoded = decode_outer(text);
  if (!decoded) return Error(decoded.error());
  const auto lines = split_lines(*decoded);
  if (!has_lines(lines, 2)) return Error(std::string(invalid_encoding));
  auto bytes = decode_inner(lines[1], 42);
  if (!bytes) return Error(bytes.error());
  if (auto algorithm = read_prehashed(*bytes); !algorithm) return Error(algorithm.error());
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  auto decoded = decode_outer(text);
  if (!decoded) return Error(decoded.error());
  const auto lines = split_lines(*decoded);
  if (!has_lines(lines, 4) || !lines[2].starts_with(trusted_comment_prefix)) {
    return Error(std::string(invalid_encoding));
  }
  auto bytes = decode_inner(lines[1], 74);
  if (!bytes) return Error(bytes.error());
  auto global = decode_inner(lines[3], 64);
  if (!global) return Error(global.error());
  auto prehashed = read_prehashed(*bytes);
  if (!prehashed) return Error(prehashed.error());
  Signature signature;
  signature.prehashed = *prehashed;
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(trusted_comment_prefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

namespace {

struct KeyAndSignature {
  PublicKey key;
  Signature signature;
};

Result<KeyAndSignature> decode_both(std::string_view pubkey_text, std::string_view signature_text) {
  auto key = decode_public_key(pubkey_text);
  if (!key) return Error(key.error());
  auto signature = decode_signature(signature_text);
  if (!signature) return Error(signature.error());
  return KeyAndSignature{*key, *signature};
}

Result<void> same_key(const KeyAndSignature& both) {
  if (both.key.key_id != both.signature.key_id) return Error(std::string(different_key));
  return {};
}

// A legacy signature covers the file itself, so it is read whole, straight into place.
Result<std::vector<std::uint8_t>> read_whole(platform::FileReader& reader) {
  auto size = reader.size();
  if (!size) return Error(size.error());
  // One byte more than the size, so the end of the file is seen without growing the buffer.
  std::vector<std::uint8_t> message(static_cast<std::size_t>(*size) + 1);
  std::size_t filled = 0;
  while (true) {
    std::span<std::uint8_t> rest(message.data() + filled, message.size() - filled);
    if (rest.empty()) {
      // The file may have grown since its size was taken; what is beyond it is part of it too.
      message.resize(message.size() + (1 << 20));
      continue;
    }
    auto count = reader.read(std::as_writable_bytes(rest));
    if (!count) return Error(count.error());
    if (*count == 0) break;
    filled += *count;
  }
  message.resize(filled);
  return message;
}

// A prehashed signature covers the BLAKE2b-512 digest of the file, taken in chunks.
Result<std::array<std::uint8_t, 64>> blake2b_of(platform::FileReader& reader) {
  MdContextPointer context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
    return Error(std::string(verification_failed));
  }
  std::vector<std::byte> buffer(1 << 20);
  while (true) {
    auto count = reader.read(buffer);
    if (!count) return Error(count.error());
    if (*count == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), *count);
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return Error(std::string(verification_failed));
  }
  return digest;
}

}  // namespace

Result<void> verify(std::string_view pubkey_text, std::string_view signature_text,
                    std::span<const std::uint8_t> data) {
  auto both = decode_both(pubkey_text, signature_text);
  if (!both) return Error(both.error());
  if (auto same = same_key(*both); !same) return same;
  // The data is already whole in memory, so a legacy signature is checked in place, without a copy.
  if (!both->signature.prehashed) return check_signatures(both->key, both->signature, data);
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1) {
    return Error(std::string(verification_failed));
  }
  return check_signatures(both->key, both->signature, digest);
}

Result<void> verify_file(std::string_view pubkey_text, std::string_view signature_text,
                         const std::filesystem::path& path) {
  auto both = decode_both(pubkey_text, signature_text);
  if (!both) return Error(both.error());
  auto reader = platform::FileReader::open(path);
  if (!reader) return Error(reader.error());
  if (auto same = same_key(*both); !same) return same;
  if (!both->signature.prehashed) {
    auto message = read_whole(*reader);
    if (!message) return Error(message.error());
    return check_signatures(both->key, both->signature, *message);
  }
  auto digest = blake2b_of(*reader);
  if (!digest) return Error(digest.error());
  return check_signatures(both->key, both->signature, *digest);
}

}  // namespace ortavine::updater
