/*
 * Carries out the updater operations that pages call: finding an update, downloading and verifying
 * it, and handing it to the installer. check must come first, since it issues the handle the other
 * three look up; download then keeps verified bytes under a second handle for install, while
 * download_and_install goes straight through. One mutex guards the handle counter and both maps,
 * and is not held during transfers or installation. Installing ends the process through effects_.
 */
#include "updater/service.hpp"

#include "platform/json_depth.hpp"
#include "platform/process.hpp"
#include "updater/download.hpp"
#include "updater/minisign.hpp"
#include "updater/signed_version.hpp"

namespace ortavine::updater {

namespace {

using Json = nlohmann::json;

// Depth is checked on the raw text, before a value is built from it. With the last argument false,
// Json::parse reports bad input as a discarded value instead of throwing, so it can be returned as
// an Error.
Result<Json> parse_args(std::string_view args_json) {
  if (platform::find_too_deep(args_json)) return Error("the arguments have " + platform::too_deep_text());
  Json args = Json::parse(args_json, nullptr, false);
  if (args.is_discarded()) return Error(std::string("the arguments are not JSON"));
  return args;
}

// A handle must be a non-negative JSON integer: 3 is accepted, while -1, 3.0 and "3" are refused.
Result<std::uint64_t> read_handle(const Json& args, const char* name) {
  if (!args.is_object()) return Error(std::string("invalid arguments, expected an object"));
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) {
    return Error("invalid arguments, expected a handle `" + std::string(name) + "`");
  }
  return it->get<std::uint64_t>();
}

// Returns a reference either into `args` or to a shared null, so `args` must outlive the result.
// fetch_verified treats that null as no options given.
const Json& download_options(const Json& args) {
  static const Json none;
  const auto it = args.find("options");
  return it == args.end() ? none : *it;
}

}  // namespace

Effects process_effects(shell::AppHandle& app) {
  Effects effects;
  // `app` is captured by reference, so it must outlive these Effects and the service they are
  // moved into.
  effects.cleanup = [&app] { app.clean_up_before_exit(); };
  effects.start = [](const std::filesystem::path& program, std::string_view parameters) {
    return platform::start_detached(program, parameters);
  };
  effects.exit = [](int status) { platform::exit_process(status); };
  return effects;
}

UpdaterService::UpdaterService(UpdaterSettings settings, Environment environment, Effects effects)
    : settings_(std::move(settings)), environment_(std::move(environment)), effects_(std::move(effects)) {}

Result<std::shared_ptr<UpdaterService>> UpdaterService::create(const Json& section, Environment environment,
                                                               Effects effects) {
  auto settings = read_settings(section);
  if (!settings) return Error(settings.error());
  // std::make_shared can't reach the private constructor, hence the plain new.
  return std::shared_ptr<UpdaterService>(
      new UpdaterService(std::move(*settings), std::move(environment), std::move(effects)));
}

Result<std::string> UpdaterService::check(std::string_view args_json) {
  auto args = parse_args(args_json);
  if (!args) return Error(args.error());
  auto options = CheckOptions::read(*args);
  if (!options) return Error(options.error());
  auto update = check_for_update(settings_, environment_, *options);
  if (!update) return Error(update.error());
  // Finding no update is a success, answered with JSON null, and uses up no handle.
  if (!*update) return std::string("null");
  // Locked only after the check has finished, so a slow endpoint does not hold up other
  // operations.
  std::lock_guard lock(mutex_);
  // Updates and downloads draw on the same counter, so a number stands for one or the other: a
  // first check may give 1 and its download 2.
  const std::uint64_t rid = next_rid_++;
  // Written first, because the next line moves from the update.
  const std::string record = update_record(rid, **update).dump();
  updates_.emplace(rid, std::move(**update));
  return record;
}

// Returns a copy, so callers can download or install without holding the lock.
Result<Update> UpdaterService::find_update(const Json& args) const {
  auto rid = read_handle(args, "rid");
  if (!rid) return Error(rid.error());
  std::lock_guard lock(mutex_);
  const auto it = updates_.find(*rid);
  if (it == updates_.end()) return Error("no update is kept under the handle " + std::to_string(*rid));
  return it->second;
}

// Bytes come back only after the transfer, the signature check and the version check have passed
// in that order. install_bytes relies on this, as it does not call verify itself.
Result<std::vector<std::uint8_t>> UpdaterService::fetch_verified(const Update& update, const Json& options,
                                                                 const Send& send) const {
  std::vector<net::Header> headers = update.headers;
  std::optional<std::uint64_t> timeout_ms;
  if (!options.is_null()) {
    if (!options.is_object())
      return Error(std::string("invalid type for the download options, expected an object"));
    // Headers given here replace the check's; the check's time limit is not inherited.
    if (auto it = options.find("headers"); it != options.end() && !it->is_null()) {
      auto given = read_headers(*it);
      if (!given) return Error(given.error());
      headers = std::move(*given);
    }
    if (auto it = options.find("timeout"); it != options.end() && !it->is_null()) {
      if (!it->is_number_unsigned())
        return Error(std::string("invalid type for `timeout`, expected milliseconds"));
      timeout_ms = it->get<std::uint64_t>();
    }
  }
  net::HttpClient client(client_options(environment_, timeout_ms, update.proxy));
  // Calling an empty std::function throws, so a sender that does nothing stands in when none was
  // given.
  auto bytes =
      download_release(client, update.file.url, std::move(headers), send ? send : Send([](std::string) {}));
  if (!bytes) return Error(bytes.error());
  if (auto verified = verify(settings_.pubkey, update.file.signature, *bytes); !verified) {
    return Error(verified.error());
  }
  // The trusted comment is covered by the global signature that has just been checked.
  auto signature = decode_signature(update.file.signature);
  if (!signature) return Error(signature.error());
  // A valid signature alone does not tell which release the file belongs to, so the signed comment
  // is held against the version that was offered.
  if (auto bound = check_signed_version(signature->trusted_comment, update.version); !bound) {
    return Error(bound.error());
  }
  return bytes;
}

// The installer is prepared before the clean-up, so a failure there returns an error while the
// launcher can still carry on. After the clean-up there is no error path left.
Result<std::string> UpdaterService::install_bytes(const Update& update, std::span<const std::uint8_t> bytes) {
  auto installer = prepare_installer(bytes, environment_.temp_dir, update.product_name, update.version);
  if (!installer) return Error(installer.error());
  const InstallerCommand command =
      installer_command(*installer, settings_.windows, environment_.launcher_args, environment_.system_root);
  // start and exit have no default in Effects, so whoever creates the service must supply both.
  effects_.cleanup();
  // Whether the installer could be started is not known for certain on every system, and the
  // launcher must make way for it either way.
  (void)effects_.start(command.program, command.parameters);
  effects_.exit(0);
  // Reached only if effects_.exit returns, as a replaced one can.
  return std::string("null");
}

Result<std::string> UpdaterService::download(std::string_view args_json, const Send& send) {
  auto args = parse_args(args_json);
  if (!args) return Error(args.error());
  auto update = find_update(*args);
  if (!update) return Error(update.error());
  auto bytes = fetch_verified(*update, download_options(*args), send);
  if (!bytes) return Error(bytes.error());
  std::lock_guard lock(mutex_);
  const std::uint64_t rid = next_rid_++;
  // find_update has already accepted this `rid`, so value() holds a number. It is stored beside
  // the bytes to let install tell which update they belong to.
  downloads_.emplace(rid, std::make_pair(read_handle(*args, "rid").value(), std::move(*bytes)));
  return std::to_string(rid);
}

Result<std::string> UpdaterService::install(std::string_view args_json) {
  auto args = parse_args(args_json);
  if (!args) return Error(args.error());
  auto update = find_update(*args);
  if (!update) return Error(update.error());
  auto bytes_rid = read_handle(*args, "bytesRid");
  if (!bytes_rid) return Error(bytes_rid.error());
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(mutex_);
    const auto it = downloads_.find(*bytes_rid);
    // Bytes downloaded for update 1 under handle 2 are refused when `rid` is 3, with the same text
    // as for an unknown handle.
    if (it == downloads_.end() || it->second.first != read_handle(*args, "rid").value()) {
      return Error("no download of this update is kept under the handle " + std::to_string(*bytes_rid));
    }
    // Copied rather than moved, so the download remains for another try if preparing the installer
    // fails.
    bytes = it->second.second;
  }
  return install_bytes(*update, bytes);
}

// The bytes stay local to this call and get no handle, so a retry after a failure downloads them
// again.
Result<std::string> UpdaterService::download_and_install(std::string_view args_json, const Send& send) {
  auto args = parse_args(args_json);
  if (!args) return Error(args.error());
  auto update = find_update(*args);
  if (!update) return Error(update.error());
  auto bytes = fetch_verified(*update, download_options(*args), send);
  if (!bytes) return Error(bytes.error());
  return install_bytes(*update, *bytes);
}

shell::PluginHandler plugin_handler(std::shared_ptr<UpdaterService> service) {
  // Capturing the shared_ptr by value keeps the service alive for as long as the handler exists.
  return [service](shell::AppHandle&, const shell::PluginCall& call) -> Result<std::string> {
    if (call.operation == "check") return service->check(call.args_json);
    if (call.operation == "download") return service->download(call.args_json, call.send);
    if (call.operation == "install") return service->install(call.args_json);
    if (call.operation == "downloadAndInstall")
      return service->download_and_install(call.args_json, call.send);
    return Error("the updater has no operation `" + call.operation + "`");
  };
}

}  // namespace ortavine::updater
