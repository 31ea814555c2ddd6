// Release documents as an update endpoint might send them: any bytes through the JSON parser and
// the release reader. What the reader accepts must write back in forms it reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/release.hpp"
#include "updater/utf8.hpp"
#include "updater/version.hpp"

using namespace ortavine::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Error texts reach the page inside JSON, so they must be valid UTF-8 whatever the input was.
  auto body = parse_json_body(text);
  if (!body) return 0;
  auto document = ReleaseDocument::read(*body);
  if (!document) {
    if (!is_utf8(document.error())) __builtin_trap();
    return 0;
  }

  const std::string version = document->version.to_string();
  auto again = Version::parse(version);
  if (!again || again->to_string() != version || compare(*again, document->version) != 0) __builtin_trap();

  if (document->pub_date) {
    const std::string date = document->pub_date->to_string();
    auto reread = DateTime::parse(date);
    if (!reread || reread->to_string() != date) __builtin_trap();
  }
  (void)document->file_for("windows-x86_64");
  (void)body->value.dump();
  return 0;
}
