// The bridge between pages and native code, the parts that don't depend on the web view: the
// page-side script, the messages it sends, the answers it gets, and which pages may use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/commands.hpp"

namespace ortavine::shell {

// One message from the page-side script.
struct BridgeMessage {
  std::string secret;         // the per-page secret only the shell's script holds
  std::string kind;           // "invoke", "window", "event", "opener", "plugin", "app", "drag"
  std::string name;           // command name or operation ("minimize", "emit", "updater.check", ...)
  std::string args_json;      // "null" when the page passed none
  std::uint64_t channel = 0;  // the page's progress channel for plugin calls, 0 for none
};

// Reads a message; anything malformed is an error (and the message is dropped).
Result<BridgeMessage> parse_bridge_message(std::string_view json_text);

// The answer the page-side script turns into a resolved or rejected promise.
std::string reply_value(std::string_view value_json);
std::string reply_error(std::string_view text);

// Only the packaged pages and the game pages may use the bridge.
bool is_trusted_page(std::string_view uri);

// The Content-Security-Policy header that every answer at the trusted origins carries. Their pages
// hold the bridge, so nothing they load may come over plain http or ws, where anyone on the way
// could replace it. Everything else a page or a game may reasonably use stays open: its own scheme,
// https and wss, data: and blob:, inline scripts and eval.
inline constexpr std::string_view content_security_policy_header = "Content-Security-Policy";
inline constexpr std::string_view trusted_page_policy =
    "default-src 'self' app: game: https: wss: data: blob: 'unsafe-inline' 'unsafe-eval'";

// The script injected into the top frame of trusted pages before their own scripts run. It defines
// window.__bridge and, when `link_opener` is set, the link-click handling. Native code delivers
// events and channel messages by calling the function named by dispatch_function_name(secret).
// `transport` is how the web view carries messages and answers between page and native side.
enum class BridgeTransport { WebKit, WebView2 };
std::string bridge_script(std::string_view secret, bool link_opener,
                          BridgeTransport transport = BridgeTransport::WebKit);
std::string dispatch_function_name(std::string_view secret);

// A fresh random secret (hex), one per web view.
std::string make_bridge_secret();

// Starts the command `name` on the worker pool and hands its answer (reply_value or reply_error
// text) to `reply` on the main thread. A name that is not in the table is answered at once with
// "Command <name> not found".
void dispatch_command(const CommandTable& commands, std::string_view name, AppHandle& app,
                      std::function<void(std::string reply)> reply);

}  // namespace ortavine::shell
