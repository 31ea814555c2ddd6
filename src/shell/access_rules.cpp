#include "shell/access_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace ortavine::shell {

namespace {

// The grant shared by the launcher window and the game window. Deliberately absent (so refused):
// dragging, resizing, moving or resizing a window, unmaximizing, fullscreen, and creating windows
// or web views.
constexpr std::array granted{
    // read-only queries about the application
    "app.version",
    "app.name",
    "app.identifier",
    // read-only queries about windows
    "window.getAll",
    "window.outerPosition",
    "window.innerPosition",
    "window.outerSize",
    "window.innerSize",
    "window.scaleFactor",
    "window.title",
    "window.theme",
    "window.availableMonitors",
    "window.currentMonitor",
    "window.primaryMonitor",
    "window.monitorFromPoint",
    "window.cursorPosition",
    "window.isFullscreen",
    "window.isMinimized",
    "window.isMaximized",
    "window.isFocused",
    "window.isDecorated",
    "window.isResizable",
    "window.isMinimizable",
    "window.isMaximizable",
    "window.isClosable",
    "window.isVisible",
    "window.isEnabled",
    "window.isAlwaysOnTop",
    // read-only queries about web views
    "webview.getAll",
    "webview.position",
    "webview.size",
    // operations on the calling window
    "window.close",
    "window.hide",
    "window.show",
    "window.minimize",
    "window.maximize",
    "window.setFocus",
    "window.setDecorations",
    // events
    "event.emit",
    "event.emitTo",
    "event.listen",
    "event.unlisten",
    // the link opener (addresses further limited by is_openable_url)
    "opener.openUrl",
    "opener.revealItemInDir",
    // the updater service
    "updater.check",
    "updater.download",
    "updater.install",
    "updater.downloadAndInstall",
};

}  // namespace

Result<void> check_access(std::string_view operation) {
  if (std::find(granted.begin(), granted.end(), operation) != granted.end()) return {};
  return Error(std::string(operation) + " not allowed by the access rules");
}

bool is_openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "mailto" || scheme == "tel") return colon + 1 < url.size();
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//");
  return false;
}

}  // namespace ortavine::shell
