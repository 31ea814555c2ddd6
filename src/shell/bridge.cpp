#include "shell/bridge.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/json_depth.hpp"

namespace ortavine::shell {

// Members keep the order they were made in, from a command's or a page's text to the other side.
using json = nlohmann::ordered_json;

Result<BridgeMessage> parse_bridge_message(std::string_view json_text) {
  // Any page script can post a message; what is read here is copied and written out again.
  if (platform::find_too_deep(json_text)) return Error("the message has " + platform::too_deep_text());
  auto document = json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return Error("the message is not a JSON object");
  BridgeMessage message;
  auto text_member = [&](const char* key, std::string& out) {
    auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return false;
    out = found->get<std::string>();
    return true;
  };
  if (!text_member("secret", message.secret)) return Error("the message has no secret");
  if (!text_member("kind", message.kind)) return Error("the message has no kind");
  if (!text_member("name", message.name) && message.kind != "drag") return Error("the message has no name");
  auto args = document.find("args");
  message.args_json = args == document.end() ? "null" : args->dump();
  if (auto channel = document.find("channel"); channel != document.end() && channel->is_number_unsigned()) {
    message.channel = channel->get<std::uint64_t>();
  }
  return message;
}

std::string reply_value(std::string_view value_json) {
  auto value = json::parse(value_json, nullptr, false);
  // A command's value is JSON text by contract; anything else would be a fault on the native side,
  // so the page gets it as a string rather than a broken answer.
  if (value.is_discarded()) value = std::string(value_json);
  return json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string reply_error(std::string_view text) {
  return json{{"ok", false}, {"error", std::string(text)}}.dump(-1, ' ', false,
                                                                json::error_handler_t::replace);
}

bool is_trusted_page(std::string_view uri) {
  return uri.starts_with("app://localhost/") || uri.starts_with("game://localhost/");
}

std::string make_bridge_secret() {
  std::random_device device;
  std::string secret;
  constexpr char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    auto word = device();
    for (int j = 0; j < 8; ++j) secret += digits[(word >> (j * 4)) & 0xf];
  }
  return secret;
}

std::string dispatch_function_name(std::string_view secret) {
  return "__bridgeDispatch_" + std::string(secret);
}

namespace {

// The page side of the bridge. Everything it relies on is captured before the page's own scripts
// run, and the secret lives only in this closure, so frames and scripts that never had it cannot
// speak for the page.
constexpr std::string_view bridge_source = R"JS((() => {
  "use strict";
  const secret = "@SECRET@";
@TRANSPORT@
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;

  function call(kind, name, args, channel) {
    // Sent as JSON text: the web view's own transfer of an object loses the order of its members.
    const message = { secret, kind, name, args: args === undefined ? null : args, channel: channel || 0 };
    return post(stringify(message)).then(
      (text) => {
        const answer = parse(text);
        if (answer.ok) return answer.value === undefined ? null : answer.value;
        throw answer.error;
      });
  }

  Object.defineProperty(window, "@DISPATCH@", {
    value(kind, id, data) {
      if (kind === "event") {
        const registered = listeners.get(data.event);
        if (!registered) return;
        for (const listener of [...registered.values()]) {
          try {
            listener({ event: data.event, payload: data.payload });
          } catch (error) {
            console.error(error);
          }
        }
      } else if (kind === "channel") {
        const onEvent = channels.get(id);
        if (onEvent) onEvent(data);
      }
    },
  });

  const windowOps = {};
  for (const op of ["minimize", "maximize", "unmaximize", "toggleMaximize", "close", "hide", "show",
                    "setFocus", "startDragging", "startResizeDragging", "title", "isVisible",
                    "isFocused", "isDecorated", "isResizable", "isMaximized", "isMinimized",
                    "isFullscreen", "innerSize", "outerSize", "outerPosition", "innerPosition",
                    "scaleFactor"]) {
    windowOps[op] = () => call("window", op, null);
  }
  for (const op of ["setDecorations", "setResizable", "setFullscreen", "setPosition", "setSize",
                    "setTitle", "setAlwaysOnTop"]) {
    windowOps[op] = (value) => call("window", op, value);
  }

  const bridge = {
    invoke(name) {
      return call("invoke", String(name), null);
    },
    listen(event, listener) {
      event = String(event);
      return call("event", "listen", { event }).then(() => {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, listener);
        return () => {
          const registered = listeners.get(event);
          if (registered && registered.delete(id) && registered.size === 0) listeners.delete(event);
        };
      });
    },
    emit(event, payload) {
      return call("event", "emit", { event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined);
    },
    window: Object.freeze(windowOps),
    app: Object.freeze({
      getVersion: () => call("app", "version", null),
      getName: () => call("app", "name", null),
      getIdentifier: () => call("app", "identifier", null),
    }),
    opener: Object.freeze({
      openUrl: (url) => call("opener", "openUrl", { url: String(url) }).then(() => undefined),
    }),
    updater: Object.freeze({
      check: (options) => call("plugin", "updater.check", options === undefined ? null : options),
      downloadAndInstall(rid, onEvent, options) {
        const channel = nextId++;
        if (typeof onEvent === "function") channels.set(channel, onEvent);
        return call("plugin", "updater.downloadAndInstall", { rid, options: options === undefined ? null : options },
                    channel)
          .then(() => undefined)
          .finally(() => channels.delete(channel));
      },
    }),
  };
  Object.defineProperty(window, "__bridge", { value: Object.freeze(bridge), enumerable: false });

  // Title strips: WebKitGTK does not honour -webkit-app-region, so a press on a region the page's
  // style marks as draggable (the inherited custom property --app-region, or -webkit-app-region
  // where the engine computes it) asks the native side to move the window. no-drag regions inside
  // stay clickable.
  const getStyle = window.getComputedStyle.bind(window);
  function dragRegion(target) {
    if (!(target instanceof Element)) return false;
    const style = getStyle(target);
    const custom = style.getPropertyValue("--app-region").trim();
    if (custom) return custom === "drag";
    return style.getPropertyValue("-webkit-app-region").trim() === "drag";
  }
  window.addEventListener("mousedown", (event) => {
    if (!event.isTrusted || event.button !== 0 || event.detail > 1) return;
    if (!dragRegion(event.target)) return;
    event.preventDefault();
    post(stringify({ secret, kind: "drag", name: "", args: null, channel: 0 })).catch(() => {});
  }, true);
@LINK_OPENER@
})();
)JS";

// How the page side reaches the native side: `post(text)` sends a message and gives a promise of
// the answer's text. WebKit's message handler answers each message itself.
constexpr std::string_view webkit_transport = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ortavine;
  if (!handler || Object.prototype.hasOwnProperty.call(window, "__bridge")) return;
  const post = handler.postMessage.bind(handler);)JS";

// WebView2 runs the script in every document, frames and other origins' pages included, and has no
// answer per message: the script stays out of anything but the top frame of a trusted page, numbers
// its messages, and the native side posts back {"reply": n, "answer": ...}, or {"dispatch": kind,
// "id": n, "data": ...} for events and channel messages.
constexpr std::string_view webview2_transport = R"JS(
  const webview = window.chrome && window.chrome.webview;
  if (!webview || window !== window.top || Object.prototype.hasOwnProperty.call(window, "__bridge")) return;
  if (window.location.origin !== "app://localhost" && window.location.origin !== "game://localhost") return;
  const postRaw = webview.postMessage.bind(webview);
  const pending = new Map();
  let nextReply = 1;
  const post = (text) => new Promise((resolve) => {
    const reply = nextReply++;
    pending.set(reply, resolve);
    postRaw('{"reply":' + reply + "," + text.slice(1));
  });
  webview.addEventListener("message", (event) => {
    const data = event.data;
    if (!data || typeof data !== "object") return;
    if (typeof data.reply === "number") {
      const resolve = pending.get(data.reply);
      if (!resolve) return;
      pending.delete(data.reply);
      resolve(stringify(data.answer));
    } else if (typeof data.dispatch === "string") {
      window["@DISPATCH@"](data.dispatch, data.id, data.data);
    }
  });)JS";

// The link-click handling of the link opener: a click is taken out of the web view only when every
// one of these holds, and then the address goes to the system's default handler.
constexpr std::string_view link_opener_source = R"JS(
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement ||
                                                       node instanceof SVGAElement);
    if (!anchor) return;
    const href = anchor instanceof SVGAElement ? anchor.href.baseVal : anchor.href;
    if (!href) return;
    const target = anchor instanceof SVGAElement ? anchor.target.baseVal : anchor.target;
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(href, window.location.href);
    } catch {
      return;
    }
    if (url.origin === window.location.origin) return;
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    call("opener", "openUrl", { url: url.href }).catch((error) => console.error(error));
  });
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view secret, bool link_opener, BridgeTransport transport) {
  std::string script(bridge_source);
  replace_all(script, "@TRANSPORT@",
              transport == BridgeTransport::WebView2 ? webview2_transport : webkit_transport);
  replace_all(script, "@LINK_OPENER@", link_opener ? link_opener_source : std::string_view{});
  replace_all(script, "@DISPATCH@", dispatch_function_name(secret));
  replace_all(script, "@SECRET@", secret);
  return script;
}

void dispatch_command(const CommandTable& commands, std::string_view name, AppHandle& app,
                      std::function<void(std::string reply)> reply) {
  auto found = commands.find(name);
  if (found == commands.end()) {
    reply(reply_error(command_not_found_text(name)));
    return;
  }
  app.spawn([command = found->second, &app, reply = std::move(reply)]() mutable {
    auto result = command(app);
    // A command cut short because the application ends has no page left to answer.
    if (app.cancel_signal().cancelled()) return;
    auto text = result ? reply_value(*result) : reply_error(result.error());
    app.post_to_main(
        [reply = std::move(reply), text = std::move(text)]() mutable { reply(std::move(text)); });
  });
}

}  // namespace ortavine::shell
