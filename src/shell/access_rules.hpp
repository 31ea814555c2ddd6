// The access rules: which of the shell's own operations a page may ask for. One table in code,
// consulted for every such request; the launcher's commands are not subject to it.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace ortavine::shell {

// Succeeds when the rules grant `operation` (named "<group>.<operation>", e.g. "window.minimize",
// "event.emit", "updater.check"); anything not granted fails with
// "<operation> not allowed by the access rules".
Result<void> check_access(std::string_view operation);

// The link opener's scope: only addresses whose scheme is http, https, mailto or tel (ASCII letters
// compared without case, as schemes are) may be handed to the system's default handler.
bool is_openable_url(std::string_view url);

}  // namespace ortavine::shell
