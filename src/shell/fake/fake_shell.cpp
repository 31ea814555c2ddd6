/*
 * Imitates windows and the application in memory. Each window operation goes through
 * FakeWindow::request, which logs it in the app and then looks for a failure set for it; the
 * window's own state changes on success alone. The app's mutex guards the window map and both
 * logs, so a method that holds it must not call another that locks it.
 */
#include "shell/fake/fake_shell.hpp"

namespace ortavine::shell {

Result<void> FakeWindow::request(const std::string& operation) {
  // Logged before the failure lookup, so a failed request shows in requests() too. The failure
  // stays set and meets later requests of the same kind as well.
  app_.record(operation + " " + settings_.label);
  if (auto failure = failures_.find(operation); failure != failures_.end()) return Error(failure->second);
  return {};
}

Result<void> FakeWindow::show() {
  auto result = request("show");
  if (result) visible_ = true;
  return result;
}

Result<void> FakeWindow::hide() {
  auto result = request("hide");
  if (result) visible_ = false;
  return result;
}

Result<void> FakeWindow::set_focus() {
  auto result = request("focus");
  if (result) focused_ = true;
  return result;
}

Result<void> FakeWindow::minimize() { return request("minimize"); }

// Removes the window without telling its listeners; fire(CloseRequested) is the way that also
// delivers Destroyed.
Result<void> FakeWindow::close() {
  auto result = request("close");
  if (result) app_.remove_window(settings_.label);
  return result;
}

void FakeWindow::on_window_event(std::function<void(const WindowEvent&)> listener) {
  listeners_.push_back(std::move(listener));
}

void FakeWindow::fire(WindowEventKind kind) {
  // Removing the window drops the map's reference, perhaps the last one; this one keeps listeners_
  // alive for the Destroyed round.
  auto self = shared_from_this();
  for (auto& listener : listeners_) listener(WindowEvent{kind});
  if (kind == WindowEventKind::CloseRequested) {
    app_.remove_window(settings_.label);
    for (auto& listener : listeners_) listener(WindowEvent{WindowEventKind::Destroyed});
  }
}

FakeApp::~FakeApp() {
  // Members declared after tasks_, such as the mutex and the windows, are destroyed before it, so
  // the tasks are told to end while those still exist.
  if (tasks_) clean_up_before_exit();
}

void FakeApp::spawn(std::function<void()> task) {
  if (tasks_) return tasks_->spawn(std::move(task));
  task();
}

void FakeApp::clean_up_before_exit() {
  ++clean_ups_;
  if (tasks_) {
    tasks_ended_ = tasks_->end();
  } else {
    cancel_.cancel();
  }
}

void FakeApp::use_workers(std::size_t core_workers) { tasks_ = std::make_unique<TaskRuntime>(core_workers); }

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) { return window(label); }

std::shared_ptr<FakeWindow> FakeApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowSettings& settings) {
  // Must come before the lock: record() takes the same non-recursive mutex and would deadlock
  // under it.
  record("create " + settings.label);
  std::lock_guard lock(mutex_);
  if (create_failure_) return Error(*create_failure_);
  if (windows_.contains(settings.label)) {
    return Error("a window with label `" + settings.label + "` already exists");
  }
  auto window = std::make_shared<FakeWindow>(*this, settings);
  windows_.emplace(settings.label, window);
  return window;
}

std::shared_ptr<FakeWindow> FakeApp::add_window(WindowSettings settings) {
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<FakeWindow>(*this, std::move(settings));
  // Unlike create_window, this replaces a window of the same label and logs nothing.
  windows_[window->label()] = window;
  return window;
}

void FakeApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

void FakeApp::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload_json)});
}

void FakeApp::record(std::string entry) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(entry));
}

std::vector<std::string> FakeApp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<EmittedEvent> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace ortavine::shell
