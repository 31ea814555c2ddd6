// Release documents as an update endpoint might send them: any bytes through the whole path a check
// takes with a body, the JSON parser, the release reader, the version rule, the release file for
// the platform and the update record the page receives. What the reader accepts must write back in
// forms it reads again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/utf8.hpp"
#include "updater/check.hpp"
#include "updater/release.hpp"
#include "updater/version.hpp"

using namespace ortavine::updater;

namespace {

// A launcher at 0.0.0 that allows downgrades is offered every release whose version isn't 0.0.0,
// so that most documents the reader accepts go on to the record.
const Environment& environment() {
  static const Environment launcher = [] {
    Environment e;
    e.product_name = "Ortavine";
    e.version = "0.0.0";
    e.target = "windows";
    e.arch = "x86_64";
    return e;
  }();
  return launcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Error texts reach the page inside JSON, so they must be valid UTF-8 whatever the input was.
  auto body = parse_json_body(text);
  if (!body) return 0;
  auto document = ReleaseDocument::read(*body);
  if (!document) {
    if (!ortavine::platform::is_utf8(document.error())) __builtin_trap();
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

  CheckOptions options;
  options.allow_downgrades = true;
  const Version current = Version::parse(environment().version).value();
  auto offered = offered_update(*document, std::move(*body), current, environment(), options);
  if (!offered || !*offered) return 0;
  // The service keeps a copy under the handle and hands the page the record as JSON text.
  const Update kept = **offered;
  const std::string record = update_record(1, kept).dump();
  if (!nlohmann::ordered_json::accept(record)) __builtin_trap();
  return 0;
}
