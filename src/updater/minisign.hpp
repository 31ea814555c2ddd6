// minisign public keys and signatures as the updater receives them (base64 of the key or .minisig
// file), and checking a release file's bytes against them with Ed25519 and BLAKE2b-512.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::updater {

// Strict standard base64 (RFC 4648 alphabet, padding required, no whitespace). The failure text
// names the offending symbol and its offset.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Both take the base64 text of the whole file (key file, .minisig file).
Result<PublicKey> decode_public_key(std::string_view text);
Result<Signature> decode_signature(std::string_view text);

// The whole check of a downloaded release file: the key text and signature text decoded, then the
// data verified.
Result<void> verify(std::string_view pubkey_text, std::string_view signature_text,
                    std::span<const std::uint8_t> data);

// The same check over a file on disk: read in chunks for a prehashed signature, whole for a legacy one.
Result<void> verify_file(std::string_view pubkey_text, std::string_view signature_text,
                         const std::filesystem::path& path);

}  // namespace ortavine::updater
