// The updater's settings as the application configuration gives them (endpoints, key, Windows
// installer options), read once at start-up; an insecure or malformed section stops start-up.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::updater {

enum class InstallMode { BasicUi, Quiet, Passive };

struct WindowsOptions {
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // URL templates, tried in order
  std::string pubkey;
  WindowsOptions windows;
  bool dangerous_insecure_transport_protocol = false;
};

inline constexpr std::string_view insecure_endpoint_text =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Reads the updater section of the configuration. Camel-case keys and their kebab-case spellings
// are both accepted; other keys are ignored.
Result<UpdaterSettings> read_settings(const nlohmann::json& section);

// The launcher's own section: one endpoint below the content server's origin and the build's key.
nlohmann::json launcher_settings_section(std::string_view content_origin, std::string_view pubkey);

}  // namespace ortavine::updater
