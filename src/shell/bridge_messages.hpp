// The bridge's message kinds that no web view is part of: commands ("invoke"), the application's
// identity ("app"), events between pages ("event"), the link opener ("opener") and plugin calls
// ("plugin"). The backends take the other kinds ("window", "drag") themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/app_base.hpp"
#include "shell/bridge.hpp"
#include "shell/window_base.hpp"

namespace ortavine::shell {

// Answers `message`, which came from a trusted page of `window` with the right secret, through
// `answer` (on the main thread; a command's or plugin's answer comes later). A kind that is none
// of these is answered "<kind> is not available".
void answer_bridge_message(AppBase& app, const BridgeMessage& message, std::weak_ptr<WindowBase> window,
                           const std::function<void(std::string)>& answer);

}  // namespace ortavine::shell
