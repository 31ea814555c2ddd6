// Asking the update endpoints for a newer launcher release: the request each endpoint gets, the
// order they are tried in, and the update that is offered (or none).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "platform/result.hpp"
#include "updater/release.hpp"
#include "updater/settings.hpp"
#include "updater/version.hpp"

namespace ortavine::updater {

// Names this updater in the User-Agent header of its requests.
inline constexpr std::string_view user_agent = "ortavine-updater/1.0.0";

// What the updater knows about the running launcher.
struct Environment {
  std::string product_name;
  std::string version;  // the application version, a semantic version
  std::string target;   // the operating system's name: "windows", "linux"
  std::string arch;     // "x86_64"
  Result<std::filesystem::path> exe_path = Error(std::string("unknown"));
  std::filesystem::path temp_dir;
  std::vector<std::string> launcher_args;  // without the program path
  std::optional<std::string> system_root;  // SYSTEMROOT, when set and valid text
  std::string ca_file;                     // an extra trusted root for the HTTP client, or empty
  CancelSignal cancel;                     // the application's: set, it ends every transfer at once
};

// This process: its program file, arguments, temporary folder and SYSTEMROOT.
Environment this_process(std::string product_name, std::string version, std::string ca_file);

struct CheckOptions {
  std::vector<net::Header> headers;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> proxy;
  std::optional<std::string> target;
  bool allow_downgrades = false;

  // From the page's options object (null for none).
  static Result<CheckOptions> read(const nlohmann::json& json);
};

// Header names must be tokens and values must not break the header line.
Result<void> check_headers(const std::vector<net::Header>& headers);
Result<std::vector<net::Header>> read_headers(const nlohmann::json& json);

// Every byte below 0x20, 0x7F, every byte above 0x7F and "+" as "%XX".
std::string encode_version(std::string_view version);

// The endpoint template with the current version, target and arch filled in, parsed again.
Result<std::string> expand_endpoint(std::string_view endpoint, std::string_view encoded_version,
                                    std::string_view target, std::string_view arch);

// An offered release and what downloading and installing it needs.
struct Update {
  std::string product_name;
  std::string current_version;
  std::string version;  // normal form
  std::optional<std::string> date;
  std::optional<std::string> body;
  nlohmann::ordered_json raw_json;
  ReleaseFile file;
  std::vector<net::Header> headers;
  std::optional<std::string> proxy;
};

// What the check makes of a release document it has read: nullopt when the version rule doesn't
// offer the release, else the update, which keeps the document whole for the page's record.
Result<std::optional<Update>> offered_update(const ReleaseDocument& document, JsonBody received,
                                             const Version& current, const Environment& environment,
                                             const CheckOptions& options);

// Runs the check; nullopt when no release is offered.
Result<std::optional<Update>> check_for_update(const UpdaterSettings& settings,
                                               const Environment& environment, const CheckOptions& options);

// The update record for the page, members in their order.
nlohmann::ordered_json update_record(std::uint64_t rid, const Update& update);

// Client settings shared by the check and the download: the build's extra root, the time limit.
net::ClientOptions client_options(const Environment& environment, std::optional<std::uint64_t> timeout_ms,
                                  const std::optional<std::string>& proxy);

}  // namespace ortavine::updater
