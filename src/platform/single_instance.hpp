// One running launcher per data folder. The first start holds the folder's instance and answers
// later starts; a later start hands over to it (which brings its window forward) and ends. A
// process that dies, however it dies, leaves nothing that stops the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace ortavine::platform {

// Held by the process that runs the launcher for a data folder, for as long as it runs.
class RunningInstance {
 public:
  struct State;  // the operating system's part
  explicit RunningInstance(std::unique_ptr<State> state);
  ~RunningInstance();
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;

  // Starts answering later starts. `on_later_start` runs on a thread of this object's own, once
  // for each, and answers whether this process takes the start over (true: it will bring a window
  // forward, and the later start ends). Later starts that come before this wait for it.
  void serve(std::function<bool()> on_later_start);

  // Stops answering, before what `on_later_start` uses goes away; returns once it no longer runs.
  // Later starts from now on wait for this process to end and then start as usual.
  void stop_serving();

 private:
  std::unique_ptr<State> state_;
};

// Claims the data folder for this process: the instance when no other process holds it, or null
// when a running launcher holds it and has taken this start over. Fails when one holds it but
// hasn't answered within `patience` (or the folder can't be used).
Result<std::unique_ptr<RunningInstance>> claim_instance(const std::filesystem::path& data_dir,
                                                        std::chrono::milliseconds patience);

}  // namespace ortavine::platform
