// The manifest reader takes whatever the content server (or anyone between) sends; it must answer
// every input with a manifest or an error text, and a manifest it accepts must hold up to a second
// reading of itself.
#include "launcher/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = ortavine::launcher::parse_manifest(text);
  if (!manifest) {
    // Error texts reach the page as JSON strings: they must be valid UTF-8 and end with a position.
    (void)nlohmann::json(manifest.error()).dump();
    if (manifest.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  // Written back in the array form, the manifest must read as the same records.
  nlohmann::json files = nlohmann::json::array();
  for (const auto& entry : manifest->files) files.push_back({entry.path, entry.hash, entry.size});
  const std::string again = nlohmann::json::array({manifest->version, files}).dump();
  auto reread = ortavine::launcher::parse_manifest(again);
  if (!reread || !(*reread == *manifest)) std::abort();
  return 0;
}
