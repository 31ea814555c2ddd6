// minisign key and signature texts as a release document or a build setting might hold them: the
// strict base64 layer, the lines inside, and a verification attempt over a few bytes.
#include "updater/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace ortavine::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever decodes must encode back to the same text: the decoder accepts one spelling only.
  if (auto bytes = decode_base64(text)) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < bytes->size(); i += 3) {
      const std::uint32_t group = (std::uint32_t{(*bytes)[i]} << 16) |
                                  (i + 1 < bytes->size() ? std::uint32_t{(*bytes)[i + 1]} << 8 : 0) |
                                  (i + 2 < bytes->size() ? std::uint32_t{(*bytes)[i + 2]} : 0);
      encoded += alphabet[(group >> 18) & 63];
      encoded += alphabet[(group >> 12) & 63];
      encoded += i + 1 < bytes->size() ? alphabet[(group >> 6) & 63] : '=';
      encoded += i + 2 < bytes->size() ? alphabet[group & 63] : '=';
    }
    if (encoded != text) __builtin_trap();
  }

  (void)decode_public_key(text);
  (void)decode_signature(text);

  // The input split in two at its first "|": a key text and a signature text over the rest.
  const auto bar = text.find('|');
  if (bar != std::string_view::npos) {
    const std::string_view key = text.substr(0, bar);
    const std::string_view rest = text.substr(bar + 1);
    const auto second = rest.find('|');
    const std::string_view signature = rest.substr(0, second);
    const std::string_view message =
        second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    (void)verify(key, signature, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
  }
  return 0;
}
