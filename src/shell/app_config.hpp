// Everything the shell is started with: the application's identity, the window it opens at
// start-up, the packaged pages, and what the launcher registers (commands, scheme handlers, shell
// services, the start-up hook). Built in code by the program; the shell reads no files for it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/single_instance.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands.hpp"
#include "shell/packaged_files.hpp"
#include "shell/plugin.hpp"
#include "shell/scheme.hpp"

namespace ortavine::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user application data directory
};

// Runs once on the main thread after the start-up window exists and before the event loop; a
// failure stops start-up.
using SetupHook = std::function<Result<void>(AppHandle& app)>;

// Runs on the main thread each time the program is started again while this process runs it (the
// later start has ended and left the player to this one).
using LaterStartHook = std::function<void(AppHandle& app)>;

// How a backend's event loop ended. A task that outlived the bound on the wait for it still runs,
// holding the application and using the libraries: the process must then end without its exit
// handlers, which would tear those libraries down beside it.
struct Ended {
  bool every_task_joined = true;
};

struct AppConfig {
  AppIdentity identity;
  std::optional<WindowSettings> start_window;  // the one window created at start-up
  PackagedFiles packaged_files;                // served at app://localhost
  std::span<const unsigned char> icon_png;     // every window's default icon; empty for none
  CommandTable commands;
  std::map<std::string, SchemeHandler, std::less<>> schemes;      // scheme name -> asynchronous handler
  std::map<std::string, PluginSetup, std::less<>> plugin_setups;  // run by the shell as it starts
  std::map<std::string, PluginHandler, std::less<>> plugins;      // "updater" -> handler of updater.*
  bool link_opener = false;  // the link opener service, with its link-click script
  SetupHook setup;           // may be empty
  // The program's instance when this process holds it: the shell answers later starts through it
  // from its start-up hook on, with `later_start`, and stops answering before its windows go.
  std::shared_ptr<platform::RunningInstance> instance;
  LaterStartHook later_start;  // may be empty
  bool automation = false;     // accept a WebDriver session (builds that allow it, started so)
  // Development and test builds: an extra trusted root for the pages' HTTPS loads, and the origins
  // whose certificates are checked against it at start-up. Empty in release builds.
  std::string extra_ca_file;
  std::vector<std::string> tls_origins;
};

// The builder with the shell's defaults: nothing registered, no window.
class AppBuilder {
 public:
  AppBuilder& identity(AppIdentity identity) {
    config_.identity = std::move(identity);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    config_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& later_start(LaterStartHook hook) {
    config_.later_start = std::move(hook);
    return *this;
  }
  AppBuilder& link_opener() {
    config_.link_opener = true;
    return *this;
  }
  AppBuilder& plugin(std::string name, PluginSetup setup) {
    config_.plugin_setups[std::move(name)] = std::move(setup);
    return *this;
  }
  AppBuilder& scheme(std::string name, SchemeHandler handler) {
    config_.schemes[std::move(name)] = std::move(handler);
    return *this;
  }
  AppBuilder& commands(CommandTable table) {
    config_.commands = std::move(table);
    return *this;
  }
  AppBuilder& start_window(WindowSettings settings) {
    config_.start_window = std::move(settings);
    return *this;
  }
  AppBuilder& packaged_files(PackagedFiles files) {
    config_.packaged_files = files;
    return *this;
  }
  AppBuilder& icon(std::span<const unsigned char> png) {
    config_.icon_png = png;
    return *this;
  }
  AppBuilder& extra_ca(std::string file, std::vector<std::string> origins) {
    config_.extra_ca_file = std::move(file);
    config_.tls_origins = std::move(origins);
    return *this;
  }
  AppBuilder& automation(bool on) {
    config_.automation = on;
    return *this;
  }
  AppConfig build() && { return std::move(config_); }

 private:
  AppConfig config_;
};

// Runs the services' setups as the shell starts and keeps their handlers; the first refusal is the
// shell's error.
inline Result<void> set_up_plugins(AppConfig& config, AppHandle& app) {
  for (auto& [name, setup] : config.plugin_setups) {
    auto handler = setup(app);
    if (!handler) return Error(handler.error());
    config.plugins[name] = std::move(*handler);
  }
  config.plugin_setups.clear();
  return {};
}

}  // namespace ortavine::shell
