/*
 * Routes one parsed bridge message to the native service its kind names and gives the page exactly
 * one reply text, unless the application is ending. Application, event and link requests are
 * answered before the function returns. Commands and plugin calls run on the worker pool and come
 * back through the main-thread queue. Except for commands, which are looked up in their table,
 * each handled kind passes an access check before anything is done.
 */
#include "shell/bridge_messages.hpp"

#include <nlohmann/json.hpp>

#include "shell/access_rules.hpp"

namespace ortavine::shell {

// What a page sends keeps its members' order on its way to other pages.
using json = nlohmann::ordered_json;

void answer_bridge_message(AppBase& owner, const BridgeMessage& message, std::weak_ptr<WindowBase> weak,
                           const std::function<void(std::string)>& answer) {
  const auto& kind = message.kind;
  const auto& name = message.name;
  // Parsing without exceptions leaves a discarded value on bad text, and that value fails the
  // is_object() tests below.
  auto args = json::parse(message.args_json, nullptr, false);

  if (kind == "invoke") {
    dispatch_command(owner.config().commands, name, owner, answer);
  } else if (kind == "app") {
    if (auto allowed = check_access("app." + name); !allowed) return answer(reply_error(allowed.error()));
    const auto& identity = owner.config().identity;
    if (name == "version") return answer(reply_value(json(identity.version).dump()));
    if (name == "name") return answer(reply_value(json(identity.product_name).dump()));
    // Any name that passed the check and is neither "version" nor "name" gets the identifier.
    return answer(reply_value(json(identity.identifier).dump()));
  } else if (kind == "event") {
    if (auto allowed = check_access("event." + name); !allowed) return answer(reply_error(allowed.error()));
    // The page's script keeps its own listener table, so there is nothing to register here; the
    // reply only lets its promise resolve.
    if (name == "listen" || name == "unlisten") return answer(reply_value("null"));
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      return answer(reply_error("event." + name + " needs an event name"));
    }
    auto payload = args.contains("payload") ? args["payload"].dump() : std::string("null");
    if (name == "emitTo") {
      if (!args.contains("target") || !args["target"].is_string())
        return answer(reply_error("event.emitTo needs a target"));
      owner.emit_to(args["target"].get<std::string>(), args["event"].get<std::string>(), payload);
    } else {
      owner.emit(args["event"].get<std::string>(), payload);
    }
    answer(reply_value("null"));
  } else if (kind == "opener") {
    if (auto allowed = check_access("opener." + name); !allowed) return answer(reply_error(allowed.error()));
    if (name != "openUrl") return answer(reply_error("opener." + name + " is not available"));
    std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                          ? args["url"].get<std::string>()
                          : std::string();
    // An address passed straight to openUrl has not been through the click handler's tests, so it
    // is checked here.
    if (!is_openable_url(url)) return answer(reply_error("Not allowed to open url " + url));
    if (auto opened = owner.open_url(url); !opened) {
      return answer(reply_error("Failed to open url " + url + ": " + opened.error()));
    }
    answer(reply_value("null"));
  } else if (kind == "plugin") {
    // The name already carries its service, so no prefix is added.
    if (auto allowed = check_access(name); !allowed) return answer(reply_error(allowed.error()));
    // "updater.check" splits at 7 into the plugin "updater" and the operation "check". Without a
    // dot the lookup uses the whole name, and the npos test then refuses it even if a plugin
    // matches.
    auto dot = name.find('.');
    auto plugin = owner.config().plugins.find(std::string_view(name).substr(0, dot));
    if (dot == std::string::npos || plugin == owner.config().plugins.end()) {
      return answer(reply_error(name + " is not available"));
    }
    PluginCall call;
    call.operation = name.substr(dot + 1);
    call.args_json = message.args_json;
    auto channel = message.channel;
    auto* app = &owner;
    // Holds the window weakly, so a long call doesn't keep a closed window alive; its late
    // messages are dropped.
    call.send = [app, weak, channel](std::string message_json) {
      if (json::parse(message_json, nullptr, false).is_discarded()) return;  // never put non-JSON into a page
      if (app->cancel_signal().cancelled()) return;
      app->post_to_main([weak, channel, message_json = std::move(message_json)] {
        if (auto window = weak.lock()) window->deliver("channel", channel, message_json);
      });
    };
    // The answer is posted after whatever the handler sent before returning, so those messages
    // reach the page before its script deletes the channel.
    owner.spawn([app, handler = plugin->second, call = std::move(call), answer]() {
      auto result = handler(*app, call);
      if (app->cancel_signal().cancelled()) return;  // the page is going; the answer goes nowhere
      auto text = result ? reply_value(*result) : reply_error(result.error());
      app->post_to_main([answer, text = std::move(text)] { answer(text); });
    });
  } else {
    answer(reply_error(kind + " is not available"));
  }
}

}  // namespace ortavine::shell
