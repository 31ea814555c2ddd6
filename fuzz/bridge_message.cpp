// Messages from pages: whatever a page (or a frame that forged one) posts reaches this reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ortavine::shell::parse_bridge_message(text);
  if (message) {
    // What is read back out must be something the page-side script can take again.
    (void)ortavine::shell::reply_value(message->args_json);
    (void)ortavine::shell::reply_error(message->name);
  }
  (void)ortavine::shell::is_trusted_page(text);
  return 0;
}
