// The updater service the shell hosts: its settings, the offered updates kept under handles, and
// the operations pages call as "updater.<operation>" (check, download, install, downloadAndInstall).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "shell/plugin.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"
#include "updater/settings.hpp"

namespace ortavine::updater {

// What installing does to the process once the installer is ready. Tests replace these; the
// defaults run the shell's clean-up, start the installer detached and end the process with the
// given status.
struct Effects {
  std::function<void()> cleanup = [] {};
  std::function<Result<void>(const std::filesystem::path& program, std::string_view parameters)> start;
  std::function<void(int status)> exit;
};
Effects process_effects(shell::AppHandle& app);

using Send = std::function<void(std::string message_json)>;

class UpdaterService {
 public:
  // Reads the settings section; a refusal is the text start-up fails with.
  static Result<std::shared_ptr<UpdaterService>> create(const nlohmann::json& section,
                                                        Environment environment, Effects effects);

  // Each takes the page's arguments as JSON text and answers JSON text.
  Result<std::string> check(std::string_view args_json);
  Result<std::string> download(std::string_view args_json, const Send& send);
  Result<std::string> install(std::string_view args_json);
  Result<std::string> download_and_install(std::string_view args_json, const Send& send);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterService(UpdaterSettings settings, Environment environment, Effects effects);

  Result<Update> find_update(const nlohmann::json& args) const;
  Result<std::vector<std::uint8_t>> fetch_verified(const Update& update, const nlohmann::json& options,
                                                   const Send& send) const;
  Result<std::string> install_bytes(const Update& update, std::span<const std::uint8_t> bytes);

  UpdaterSettings settings_;
  Environment environment_;
  Effects effects_;

  // Handles live until the process ends; the page never gives them back.
  mutable std::mutex mutex_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, Update> updates_;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::vector<std::uint8_t>>> downloads_;
};

// The handler the shell registers under "updater".
shell::PluginHandler plugin_handler(std::shared_ptr<UpdaterService> service);

}  // namespace ortavine::updater
