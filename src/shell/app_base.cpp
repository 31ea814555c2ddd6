#include "shell/app_base.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/folders.hpp"

namespace ortavine::shell {

using nlohmann::json;

AppBase::AppBase(AppConfig config, std::function<void()> wake)
    : config_(std::move(config)),
      main_thread_(std::this_thread::get_id()),
      main_queue_(std::move(wake)),
      // Commands mostly wait on the network or the disk; the pool grows past this when they all do.
      tasks_(std::max(2u, std::thread::hardware_concurrency())) {}

void AppBase::clean_up_before_exit() {
  // Nothing reaches a page any more: the tasks' answers and events go nowhere.
  quitting_ = true;
  tasks_ended_ = tasks_.end();
}

Result<std::filesystem::path> AppBase::app_data_dir() const {
  return platform::app_data_dir(config_.identity.identifier);
}

std::shared_ptr<Window> AppBase::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> AppBase::create_window(const WindowSettings& settings) {
  if (on_main_thread()) return create_window_on_main(settings);
  if (quitting_) return Error("the application is shutting down");
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<Window>>>>();
  auto future = promise->get_future();
  post_to_main([this, settings, promise] { promise->set_value(create_window_on_main(settings)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The event loop ended before it got to the request.
    return Error("the application is shutting down");
  }
}

Result<std::shared_ptr<Window>> AppBase::create_window_on_main(const WindowSettings& settings) {
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.contains(settings.label)) {
      return Error("a window with label `" + settings.label + "` already exists");
    }
  }
  auto window = make_window(settings);
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, window);
  }
  if (auto built = build_window(*window, settings); !built) {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(settings.label);
    return Error(built.error());
  }
  return std::shared_ptr<Window>(window);
}

void AppBase::emit(std::string_view event, std::string payload_json) {
  // The payload goes into page scripts as it stands, so it must be JSON and nothing else.
  if (json::parse(payload_json, nullptr, false).is_discarded()) {
    std::fprintf(stderr, "Dropped event %.*s: its payload is not JSON\n", static_cast<int>(event.size()),
                 event.data());
    return;
  }
  post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
    std::vector<std::shared_ptr<WindowBase>> windows;
    {
      std::lock_guard lock(windows_mutex_);
      for (auto& [label, window] : windows_) windows.push_back(window);
    }
    auto data = "{\"event\":" + json(event).dump() + ",\"payload\":" + payload + "}";
    for (auto& window : windows) window->deliver("event", 0, data);
  });
}

Result<void> AppBase::run_event_loop(const std::function<void()>& event_loop) {
  if (config_.setup) {
    if (auto ready = config_.setup(*this); !ready) return Error(ready.error());
  }
  {
    std::lock_guard lock(windows_mutex_);
    if (windows_.empty()) return {};
  }
  if (config_.instance) {
    config_.instance->serve([this] {
      if (quitting_) return false;
      post_to_main([this] {
        if (config_.later_start) config_.later_start(*this);
      });
      return true;
    });
  }
  event_loop();
  // A start from now on waits for this process to end and then runs as usual.
  if (config_.instance) config_.instance->stop_serving();
  quitting_ = true;
  // Work that never ran is dropped, so a task waiting on it (a window it asked for) is released.
  main_queue_.discard();
  clean_up_before_exit();
  // What the tasks left for the main thread goes now.
  main_queue_.discard();
  return {};
}

void AppBase::spawn(std::function<void()> task) { tasks_.spawn(std::move(task)); }

void AppBase::emit_to(std::string_view label, std::string_view event, const std::string& payload_json) {
  auto window = std::static_pointer_cast<WindowBase>(get_window(label));
  if (!window) return;
  auto data = "{\"event\":" + json(std::string(event)).dump() + ",\"payload\":" + payload_json + "}";
  window->deliver("event", 0, data);
}

void AppBase::window_destroyed(const std::string& label) {
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(label);
    last = windows_.empty();
  }
  if (!last) return;
  // Transfers and waits end now, while the loop winds down.
  cancel_signal().cancel();
  end_loop();
}

}  // namespace ortavine::shell
