// Shell services that pages reach through the bridge as "<plugin>.<operation>" (for example
// "updater.check"), beside the launcher's commands and subject to the access rules.
#pragma once

#include <functional>
#include <string>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::shell {

struct PluginCall {
  std::string operation;  // e.g. "check", "downloadAndInstall"
  std::string args_json;  // the page's arguments as JSON text ("null" when none)
  // Delivers one message (JSON text) to the page's channel callback; messages arrive in order and
  // before the call's promise settles. Safe from any thread.
  std::function<void(std::string message_json)> send;
};

// Runs on a worker thread; the success value is JSON text for the page's promise.
using PluginHandler = std::function<Result<std::string>(AppHandle& app, const PluginCall& call)>;

// Makes a service's handler from its settings when the shell starts; a refusal stops the start with
// the service's text.
using PluginSetup = std::function<Result<PluginHandler>(AppHandle& app)>;

}  // namespace ortavine::shell
