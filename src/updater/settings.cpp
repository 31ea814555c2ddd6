/*
 * Turns the updater's JSON section into an UpdaterSettings and builds the section the launcher
 * itself uses. read_settings goes field by field and returns at the first one that doesn't fit, so
 * a caller gets either complete settings or a single error text. The transport flag is read before
 * the endpoints because it decides which of them pass. The Windows part is handed to read_windows,
 * and both readers look keys up through member.
 */
#include "updater/settings.hpp"

#include <algorithm>
#include <cctype>

#include "net/url.hpp"

namespace ortavine::updater {

namespace {

using Json = nlohmann::json;

// The member under either spelling; when both are there the camel-case one counts.
const Json* member(const Json& object, const char* camel, const char* kebab) {
  if (auto it = object.find(camel); it != object.end()) return &*it;
  if (kebab != nullptr) {
    if (auto it = object.find(kebab); it != object.end()) return &*it;
  }
  return nullptr;
}

// Starts from the defaults and overwrites only what the object gives, so null or an empty object
// means passive mode with no extra arguments. A null `installMode` or `installerArgs` inside it
// isn't taken as absent: it fails the type check.
Result<WindowsOptions> read_windows(const Json& value) {
  WindowsOptions options;
  if (value.is_null()) return options;
  if (!value.is_object()) return Error(std::string("invalid type for `windows`, expected an object"));
  if (const Json* mode = member(value, "installMode", "install-mode"); mode != nullptr) {
    if (!mode->is_string()) return Error(std::string("invalid type for `installMode`, expected a string"));
    const auto& text = mode->get_ref<const std::string&>();
    if (text == "basicUi") {
      options.install_mode = InstallMode::BasicUi;
    } else if (text == "quiet") {
      options.install_mode = InstallMode::Quiet;
    } else if (text == "passive") {
      options.install_mode = InstallMode::Passive;
    } else {
      return Error("unknown variant `" + text +
                   "` for `installMode`, expected one of `basicUi`, `quiet`, `passive`");
    }
  }
  if (const Json* args = member(value, "installerArgs", "installer-args"); args != nullptr) {
    if (!args->is_array())
      return Error(std::string("invalid type for `installerArgs`, expected a list of texts"));
    for (const auto& arg : *args) {
      if (!arg.is_string())
        return Error(std::string("invalid type for `installerArgs`, expected a list of texts"));
      options.installer_args.push_back(arg.get<std::string>());
    }
  }
  return options;
}

}  // namespace

Result<UpdaterSettings> read_settings(const Json& section) {
  if (!section.is_object())
    return Error(std::string("invalid type for the updater settings, expected an object"));
  UpdaterSettings settings;
  // Null counts as absent, which leaves the flag false and plain http refused.
  if (const Json* insecure =
          member(section, "dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol");
      insecure != nullptr && !insecure->is_null()) {
    if (!insecure->is_boolean()) {
      return Error(std::string("invalid type for `dangerousInsecureTransportProtocol`, expected a boolean"));
    }
    settings.dangerous_insecure_transport_protocol = insecure->get<bool>();
  }
  if (const Json* endpoints = member(section, "endpoints", nullptr);
      endpoints != nullptr && !endpoints->is_null()) {
    if (!endpoints->is_array())
      return Error(std::string("invalid type for `endpoints`, expected a list of URLs"));
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_string())
        return Error(std::string("invalid type for `endpoints`, expected a list of URLs"));
      const auto& text = endpoint.get_ref<const std::string&>();
      auto parsed = net::parse_url(text);
      if (!parsed) {
        // The URL reader takes only http and https, so a text that doesn't even begin as https is
        // refused for its scheme first.
        const bool https_like =
            text.size() >= 6 && std::equal(text.begin(), text.begin() + 6,
                                           "https:", [](char a, char b) { return std::tolower(a) == b; });
        // With the flag unset, an `ftp:` address gets the insecure-endpoint text, while a
        // malformed one beginning with `HTTPS:` gets the parser's own error.
        if (!https_like && !settings.dangerous_insecure_transport_protocol) {
          return Error(std::string(insecure_endpoint_text));
        }
        return Error(parsed.error());
      }
      // A text that parses can still be plain http, so the scheme is checked on the parsed form
      // too.
      if (!settings.dangerous_insecure_transport_protocol && !parsed->starts_with("https:")) {
        return Error(std::string(insecure_endpoint_text));
      }
      // The configured text is stored, not the parsed form, so placeholders such as `{{target}}`
      // stay as written.
      settings.endpoints.push_back(text);
    }
  }
  const Json* pubkey = member(section, "pubkey", nullptr);
  // The key is the one required field; a missing endpoint list just stays empty.
  if (pubkey == nullptr) return Error(std::string("missing field `pubkey` in the updater settings"));
  if (!pubkey->is_string()) return Error(std::string("invalid type for `pubkey`, expected a string"));
  settings.pubkey = pubkey->get<std::string>();
  // No null check is needed here, as read_windows turns null into the defaults.
  if (const Json* windows = member(section, "windows", nullptr); windows != nullptr) {
    auto options = read_windows(*windows);
    if (!options) return Error(options.error());
    settings.windows = std::move(*options);
  }
  return settings;
}

// The path brings its own leading slash, so an origin that ends in one would give two in a row.
Json launcher_settings_section(std::string_view content_origin, std::string_view pubkey) {
  return Json{
      {"endpoints", Json::array({std::string(content_origin) + "/updater/{{target}}/{{current_version}}"})},
      {"pubkey", std::string(pubkey)}};
}

}  // namespace ortavine::updater
