#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "shell/access_rules.hpp"
#include "shell/bridge.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/main_queue.hpp"
#include "shell/packaged_files.hpp"
#include "shell/task_runtime.hpp"
#include "shell/worker_pool.hpp"

namespace ortavine::shell {
namespace {

using nlohmann::json;

// std::latch's subset these tests use, on a mutex and a condition variable: the Windows build's
// standard library (GCC 12, no native wait there) can lose the wake-up of a Latch waiter.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

TEST(AccessRules, GrantsTheListedOperationsAndRefusesEverythingElseByName) {
  for (const char* granted :
       {"window.close", "window.hide", "window.show", "window.minimize", "window.maximize", "window.setFocus",
        "window.setDecorations", "window.title", "window.isVisible", "window.innerSize", "event.emit",
        "event.emitTo", "event.listen", "event.unlisten", "opener.openUrl", "updater.check",
        "updater.downloadAndInstall", "app.version"}) {
    EXPECT_TRUE(check_access(granted).has_value()) << granted;
  }
  for (const char* refused :
       {"window.startDragging", "window.startResizeDragging", "window.setSize", "window.setPosition",
        "window.unmaximize", "window.setFullscreen", "window.create", "webview.create",
        "window.setAlwaysOnTop", "Window.close", "window.close ", "window", "", "updater"}) {
    auto result = check_access(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), std::string(refused) + " not allowed by the access rules");
  }
}

TEST(AccessRules, OpensOnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool openable;
  };
  for (auto [url, openable] : std::initializer_list<Case>{
           {"http://127.0.0.1/", true},
           {"https://127.0.0.1:8443/a?b#c", true},
           {"HTTPS://127.0.0.1/", true},
           {"mailto:player@127.0.0.1", true},
           {"tel:+15550100", true},
           {"file:///etc/passwd", false},
           {"javascript:alert(1)", false},
           {"ftp://127.0.0.1/", false},
           {"app://localhost/index.html", false},
           {"game://localhost/index.html", false},
           {"http:relative", false},
           {"mailto:", false},
           {"https", false},
           {"", false},
           {" https://127.0.0.1/", false},
       }) {
    EXPECT_EQ(is_openable_url(url), openable) << url;
  }
}

TEST(Bridge, OnlyAppAndGamePagesAreTrusted) {
  struct Case {
    const char* uri;
    bool trusted;
  };
  for (auto [uri, trusted] : std::initializer_list<Case>{
           {"app://localhost/index.html", true},
           {"app://localhost/", true},
           {"game://localhost/index.html?level=2", true},
           {"app://localhost", false},
           {"app://localhost.example/", false},
           {"app://localhost:8080/", false},
           {"app://user@localhost/", false},
           {"game://127.0.0.1/", false},
           {"https://localhost/", false},
           {"http://127.0.0.1:8080/app://localhost/", false},
           {"about:blank", false},
           {"", false},
       }) {
    EXPECT_EQ(is_trusted_page(uri), trusted) << uri;
  }
}

TEST(Bridge, ReadsMessagesAndRefusesMalformedOnes) {
  auto message = parse_bridge_message(
      R"({"secret":"s1","kind":"plugin","name":"updater.check","args":{"a":[1]},"channel":7})");
  ASSERT_TRUE(message.has_value()) << message.error();
  EXPECT_EQ(message->secret, "s1");
  EXPECT_EQ(message->kind, "plugin");
  EXPECT_EQ(message->name, "updater.check");
  EXPECT_EQ(json::parse(message->args_json), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(message->channel, 7u);

  auto bare = parse_bridge_message(R"({"secret":"s","kind":"invoke","name":"x"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->args_json, "null");
  EXPECT_EQ(bare->channel, 0u);

  for (const char* bad : {"", "null", "[]", "\"text\"", "{", R"({"kind":"invoke","name":"x"})",
                          R"({"secret":1,"kind":"invoke","name":"x"})", R"({"secret":"s","name":"x"})",
                          R"({"secret":"s","kind":"invoke"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }

  // Any page script can post a message nested as deeply as it likes; what is read is copied and
  // written out again, one call per level.
  const auto with_args = [](std::size_t levels) {
    return R"({"secret":"s","kind":"event","name":"emit","args":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  EXPECT_EQ(parse_bridge_message(with_args(100000)),
            Error(std::string("the message has nesting deeper than 256 levels")));
  auto at_limit = parse_bridge_message(with_args(255));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->args_json, std::string(255, '[') + std::string(255, ']'));
}

TEST(Bridge, RepliesCarryTheValueOrTheErrorTextUnchanged) {
  EXPECT_EQ(json::parse(reply_value("null")), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(json::parse(reply_value(R"("Checking for launcher updates...")")),
            json::parse(R"({"ok":true,"value":"Checking for launcher updates..."})"));
  EXPECT_EQ(json::parse(reply_value(R"({"n":[1,2]})"))["value"]["n"][1], 2);
  const std::string error = "Failed to read file: \"a\\b\" \xc3\xa9 </script> \n";
  EXPECT_EQ(json::parse(reply_error(error))["error"], error);
  EXPECT_EQ(json::parse(reply_error(error))["ok"], false);
}

// What a command or a page made reaches the other side with its members in the order they were made.
TEST(Bridge, KeepsTheOrderOfMembersBothWays) {
  EXPECT_EQ(
      reply_value(R"({"rid":1,"currentVersion":"1.0.0","body":null,"rawJson":{"z":[{"b":1,"a":2}],"a":0}})"),
      R"({"ok":true,"value":{"rid":1,"currentVersion":"1.0.0","body":null,"rawJson":{"z":[{"b":1,"a":2}],"a":0}}})");
  auto message = parse_bridge_message(
      R"({"secret":"s","kind":"event","name":"emit","args":{"event":"e","payload":{"zeta":1,"alpha":2}}})");
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->args_json, R"({"event":"e","payload":{"zeta":1,"alpha":2}})");
}

TEST(Bridge, ScriptsAndSecretsAreFreshPerPage) {
  auto first = make_bridge_secret();
  auto second = make_bridge_secret();
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto with_links = bridge_script(first, true);
  auto without_links = bridge_script(first, false);
  EXPECT_NE(with_links.find('"' + first + '"'), std::string::npos);
  EXPECT_NE(with_links.find(dispatch_function_name(first)), std::string::npos);
  EXPECT_EQ(with_links.find("@SECRET@"), std::string::npos);
  EXPECT_NE(with_links.find("\"openUrl\""), std::string::npos);
  EXPECT_NE(with_links.find("addEventListener(\"click\""), std::string::npos);
  EXPECT_EQ(without_links.find("addEventListener(\"click\""), std::string::npos);
}

#ifndef _WIN32
// The page side of the WebView2 transport, run by node against a stand-in of the web view's
// chrome.webview object: numbered messages, answers settled by their number, events dispatched,
// and no bridge at all in a child frame or on another origin's page.
TEST(Bridge, WebView2TransportSettlesAnswersByNumberAndStaysOutOfFramesAndOtherOrigins) {
  const auto dir = std::filesystem::temp_directory_path() / ("bridge-" + make_bridge_secret().substr(0, 12));
  std::filesystem::create_directories(dir);
  const std::string secret(64, 'a');
  {
    std::ofstream(dir / "bridge.js") << bridge_script(secret, false, BridgeTransport::WebView2);
    std::ofstream(dir / "run.js") << R"JS(
const fs = require("fs");
const script = fs.readFileSync(process.argv[2], "utf8");
function page(origin, top) {
  const listeners = {};
  const posted = [];
  const webview = { postMessage: (text) => posted.push(text), addEventListener: (type, fn) => (listeners[type] = fn) };
  const win = { chrome: { webview }, location: { origin, href: origin + "/" }, addEventListener() {},
                getComputedStyle: () => ({ getPropertyValue: () => "" }) };
  win.top = top ? win : {};
  new Function("window", script)(win);
  return { win, posted, answer: (data) => listeners.message && listeners.message({ data }) };
}
(async () => {
  const out = [];
  const p = page("app://localhost", true);
  const first = p.win.__bridge.invoke("first");
  const second = p.win.__bridge.invoke("second");
  const sent = p.posted.map((text) => JSON.parse(text));
  out.push(sent.map((m) => [m.reply, m.secret.length, m.kind, m.name].join(" ")).join(";"));
  p.answer({ reply: sent[1].reply, answer: { ok: false, error: "no" } });
  p.answer({ reply: sent[0].reply, answer: { ok: true, value: { a: 1 } } });
  out.push(JSON.stringify(await first));
  out.push(await second.catch((error) => "rejected " + error));
  let event;
  const listening = p.win.__bridge.listen("e", (e) => (event = e));
  p.answer({ reply: JSON.parse(p.posted[2]).reply, answer: { ok: true, value: null } });
  await listening;
  p.answer({ dispatch: "event", id: 0, data: { event: "e", payload: 5 } });
  out.push(JSON.stringify(event));
  out.push(String(page("game://localhost", true).win.__bridge !== undefined));
  out.push(String(page("app://localhost", false).win.__bridge !== undefined));
  out.push(String(page("https://127.0.0.1:8443", true).win.__bridge !== undefined));
  console.log(out.join("\n"));
})();
)JS";
  }
  const std::string command =
      "node '" + (dir / "run.js").string() + "' '" + (dir / "bridge.js").string() + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(output,
            "1 64 invoke first;2 64 invoke second\n"
            "{\"a\":1}\n"
            "rejected no\n"
            "{\"event\":\"e\",\"payload\":5}\n"
            "true\n"
            "false\n"
            "false\n");
}
#endif

TEST(Bridge, DispatchesCommandsByExactNameAndAnswersEach) {
  FakeApp app(std::filesystem::path("/nonexistent"));
  CommandTable commands;
  commands["get_cache_info"] = [](AppHandle&) -> CommandResult { return json("report").dump(); };
  commands["close_launcher"] = [](AppHandle&) -> CommandResult { return "null"; };
  commands["download_updates"] = [](AppHandle&) -> CommandResult {
    return Error("Failed to fetch manifest: x");
  };

  struct Case {
    const char* name;
    std::string reply;
  };
  for (const auto& [name, reply] : std::initializer_list<Case>{
           {"get_cache_info", R"({"ok":true,"value":"report"})"},
           {"close_launcher", R"({"ok":true,"value":null})"},
           {"download_updates", R"({"error":"Failed to fetch manifest: x","ok":false})"},
           {"launch", R"({"error":"Command launch not found","ok":false})"},
           {"GET_CACHE_INFO", R"({"error":"Command GET_CACHE_INFO not found","ok":false})"},
       }) {
    std::vector<std::string> replies;
    dispatch_command(commands, name, app, [&](std::string text) { replies.push_back(std::move(text)); });
    ASSERT_EQ(replies.size(), 1u) << name;
    EXPECT_EQ(json::parse(replies[0]), json::parse(reply)) << name;
  }
  // A name with a NUL byte inside is not a prefix match of a command.
  std::vector<std::string> replies;
  dispatch_command(commands, std::string_view("get_cache_info\0x", 16), app,
                   [&](std::string text) { replies.push_back(std::move(text)); });
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0])["ok"], false);
}

TEST(PackagedFiles, ServesKnownPathsAndFallsBackToIndex) {
  static const unsigned char index[] = "<!doctype html>";
  static const unsigned char script[] = "console.log(1)";
  const PackagedFile files[] = {{"/index.html", index}, {"/assets/index-1a2b.js", script}};
  EXPECT_EQ(find_packaged_file(files, "/assets/index-1a2b.js")->path, "/assets/index-1a2b.js");
  for (const char* unknown : {"/", "/missing.png", "/assets/", "/assets/index-1a2b.js/",
                              "/ASSETS/index-1a2b.js", "/../index.html", ""}) {
    EXPECT_EQ(find_packaged_file(files, unknown)->path, "/index.html") << unknown;
  }
  const PackagedFile no_index[] = {{"/a.js", script}};
  EXPECT_EQ(find_packaged_file(no_index, "/b.js"), nullptr);
}

TEST(PackagedFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (auto [path, type] : std::initializer_list<Case>{
           {"/index.html", "text/html"},
           {"/assets/index-Ab12.js", "text/javascript"},
           {"/assets/index-Ab12.css", "text/css"},
           {"/favicon.png", "image/png"},
           {"/LOGO.PNG", "image/png"},
           {"/font.woff2", "font/woff2"},
           {"/data.json", "application/json"},
           {"/icon.svg", "image/svg+xml"},
           {"/noextension", "application/octet-stream"},
           {"/dir.js/file", "application/octet-stream"},
           {"/archive.tar.gz", "application/octet-stream"},
           {"/trailing.", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(path), type) << path;
  }
}

TEST(WorkerPool, RunsTasksAtTheSameTimeAndSurvivesAThrowingTask) {
  std::atomic<int> done = 0;
  Latch all(52);
  {
    WorkerPool pool(2);
    // Each of the two tasks waits for the other: they finish only if they run at once.
    Latch both(2);
    for (int i = 0; i < 2; ++i) {
      pool.spawn([&] {
        both.arrive_and_wait();
        ++done;
        all.count_down();
      });
    }
    pool.spawn([] { throw std::runtime_error("task failure"); });
    for (int i = 0; i < 50; ++i) {
      pool.spawn([&] {
        ++done;
        all.count_down();
      });
    }
    all.wait();
  }
  EXPECT_EQ(done, 52);
}

// A task blocked on something slow never holds back one that is ready: while every worker is busy,
// each new task gets a worker of its own, and the extra workers leave once idle.
TEST(WorkerPool, GrowsWhileEveryWorkerIsBusyAndShrinksBackWhenIdle) {
  WorkerPool pool(2, 8, std::chrono::milliseconds(50));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Latch blocked(2);
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&, released] {
      blocked.count_down();
      released.wait();
    });
  }
  blocked.wait();
  std::promise<void> quick_ran;
  auto quick = quick_ran.get_future();
  pool.spawn([&, released] {
    quick_ran.set_value();
    released.wait();
  });
  // Both first tasks still block, so only a third worker can have run it.
  EXPECT_EQ(quick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(pool.size(), 3u);
  release.set_value();
  for (int i = 0; i < 600 && pool.size() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.size(), 2u);

  // The limit holds: beyond it, tasks wait for a worker.
  WorkerPool small(1, 2);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 5; ++i) {
    small.spawn([&, opened] {
      opened.wait();
      ++ran;
    });
  }
  EXPECT_EQ(small.size(), 2u);
  open.set_value();
  for (int i = 0; i < 600 && ran < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, 5);
}

// The end of the application: queued tasks are dropped unrun (what they hold is released), and the
// wait for running ones is bounded; a task ending its own pool doesn't wait for itself.
TEST(WorkerPool, StopDropsQueuedTasksAndBoundsTheWaitForRunningOnes) {
  WorkerPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Latch started(1);
  pool.spawn([&, released] {
    started.count_down();
    released.wait();
  });
  started.wait();
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i) pool.spawn([token, &ran] { ++ran; });
  EXPECT_EQ(token.use_count(), 4);
  EXPECT_FALSE(pool.stop(std::chrono::milliseconds(50)));  // the first task still runs
  EXPECT_EQ(token.use_count(), 1);
  pool.spawn([token, &ran] { ++ran; });  // after the stop: dropped at once
  EXPECT_EQ(token.use_count(), 1);
  release.set_value();
  EXPECT_TRUE(pool.stop(std::chrono::seconds(30)));
  EXPECT_EQ(ran, 0);

  WorkerPool own(2);
  std::promise<bool> stopped;
  own.spawn([&] { stopped.set_value(own.stop(std::chrono::seconds(30))); });
  auto answer = stopped.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

// Once the stop has seen the workers end, their threads are gone too, the per-thread clean-up
// included: the process may end right after without a thread still on its way out. This holds for
// a worker that left on its own after idling as well.
struct ThreadExitMark {
  std::atomic<int>* exited = nullptr;
  ~ThreadExitMark() {
    if (!exited) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++*exited;
  }
};
thread_local ThreadExitMark thread_exit_mark;

TEST(WorkerPool, StopReturnsOnlyOnceTheEndedWorkersThreadsAreGone) {
#ifdef _WIN32
  // The Windows build's runtime under wine sometimes never runs the thread_local destructor of one
  // of two threads that use theirs at once (two plain std::threads show it, without the pool), so
  // the mark can't tell there; this checks the POSIX build.
  GTEST_SKIP() << "under wine a thread_local destructor of one of two threads sometimes never runs";
#endif
  std::atomic<int> exited = 0;
  WorkerPool pool(1, 4, std::chrono::milliseconds(20));
  Latch both(2);
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&] {
      thread_exit_mark.exited = &exited;
      both.arrive_and_wait();
    });
  }
  both.wait();
  for (int i = 0; i < 600 && pool.size() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pool.size(), 1u);  // the extra worker has left
  EXPECT_TRUE(pool.stop(std::chrono::seconds(30)));
  EXPECT_EQ(exited, 2);
}

// The runtime's end cancels the signal the tasks were given, once, whoever asks first.
TEST(TaskRuntime, EndCancelsOnceAndDropsWhatWaits) {
  TaskRuntime runtime(1);
  auto signal = runtime.cancel_signal();
  Latch started(1);
  runtime.spawn([&, signal] {
    started.count_down();
    while (!signal.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  started.wait();
  EXPECT_FALSE(signal.cancelled());
  EXPECT_TRUE(runtime.end(std::chrono::seconds(30)));
  EXPECT_TRUE(signal.cancelled());
  EXPECT_TRUE(runtime.end());
  std::atomic<bool> ran = false;
  runtime.spawn([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(MainQueue, KeepsPostingOrderAndWakesOncePerBatch) {
  std::atomic<int> wakes = 0;
  MainQueue queue([&] { ++wakes; });
  std::vector<std::pair<int, int>> ran;  // touched only by drain()
  constexpr int per_thread = 500;
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) queue.post([&ran, t, i] { ran.emplace_back(t, i); });
    });
  }
  for (auto& poster : posters) poster.join();
  EXPECT_EQ(wakes, 1);
  queue.drain();
  ASSERT_EQ(ran.size(), 3u * per_thread);
  std::vector<int> next(3, 0);
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;

  // Work posted while draining runs in the same drain, after what was already there.
  std::vector<int> order;
  queue.post([&] {
    order.push_back(1);
    queue.post([&] { order.push_back(3); });
  });
  queue.post([&] { order.push_back(2); });
  EXPECT_EQ(wakes, 2);
  queue.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(wakes, 2);

  // Dropped work is destroyed, not run.
  auto token = std::make_shared<int>(0);
  queue.post([token, &order] { order.push_back(4); });
  queue.discard();
  EXPECT_EQ(token.use_count(), 1);
  queue.drain();
  EXPECT_EQ(order.size(), 3u);

  // After the discard, work is refused and destroyed at once: whoever waits on it is told now.
  auto promise = std::make_shared<std::promise<int>>();
  auto answer = promise->get_future();
  EXPECT_FALSE(queue.post([promise = std::move(promise)] { promise->set_value(1); }));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_THROW(answer.get(), std::future_error);
  EXPECT_EQ(wakes, 3);  // the discarded item's, and no more
}

}  // namespace
}  // namespace ortavine::shell
