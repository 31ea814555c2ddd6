#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/command_table.hpp"
#include "app/packaged_pages.hpp"
#include "app/startup.hpp"
#include "build_config.hpp"
#include "shell/bridge.hpp"
#include "shell/fake/fake_shell.hpp"
#include "updater/settings.hpp"
#if ORTAVINE_HAVE_TEST_SERVER
#include "scratch_files.hpp"
#include "test_server.hpp"
#endif

namespace ortavine::app {
namespace {

TEST(StartupHook, FocusesTheLauncherWindowAndNeverStopsStartUp) {
  shell::FakeApp app(std::filesystem::path("/nonexistent"));
  // No launcher window: nothing happens and start-up goes on.
  EXPECT_TRUE(focus_launcher(app).has_value());
  EXPECT_TRUE(app.requests().empty());

  auto launcher = app.add_window(launcher_window_settings());
  EXPECT_TRUE(focus_launcher(app).has_value());
  EXPECT_TRUE(launcher->focused());

  // A refused focus request is ignored.
  launcher->fail("focus", "the window is closed");
  EXPECT_TRUE(focus_launcher(app).has_value());
  EXPECT_EQ(app.requests(), (std::vector<std::string>{"focus launcher", "focus launcher"}));
}

// A later start of the program brings the player to the window they were using: the game while it
// is up (the launcher is hidden then), else the launcher.
TEST(LaterStart, BringsTheGameWindowForwardWhileItIsUpElseTheLauncher) {
  shell::FakeApp app(std::filesystem::path("/nonexistent"));
  bring_forward(app);
  EXPECT_TRUE(app.requests().empty());

  auto launcher = app.add_window(launcher_window_settings());
  ASSERT_TRUE(launcher->hide());
  bring_forward(app);
  shell::WindowSettings game_settings;
  game_settings.label = "game";
  auto game = app.add_window(game_settings);
  bring_forward(app);
  EXPECT_EQ(app.requests(), (std::vector<std::string>{"hide launcher", "focus launcher", "focus game"}));

  auto config = build_config(false);
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(config->later_start);
  config->later_start(app);
  EXPECT_EQ(app.requests().back(), "focus game");
}

TEST(Configuration, HoldsTheLauncherWindowThePagesAndTheSixCommands) {
  auto config = build_config(false);
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_TRUE(config->start_window.has_value());
  const auto& window = *config->start_window;
  EXPECT_EQ(window.label, "launcher");
  EXPECT_EQ(window.title, "Ortavine Launcher");
  EXPECT_EQ(window.width, 1280.0);
  EXPECT_EQ(window.height, 720.0);
  EXPECT_TRUE(window.centered);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.decorations);
  EXPECT_TRUE(window.transparent);
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  EXPECT_FALSE(window.fullscreen);
  EXPECT_FALSE(config->automation);  // only with --automation, in builds that allow it
  EXPECT_TRUE(config->link_opener);
  EXPECT_EQ(config->identity.product_name, "Ortavine");
  EXPECT_EQ(config->identity.version, "1.0.0");
  EXPECT_EQ(config->identity.identifier, "net.quellmark.ov");

  std::vector<std::string> names;
  for (const auto& [name, command] : config->commands) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"check_for_updates", "check_launcher_update", "close_launcher",
                                             "download_updates", "get_cache_info", "launch_game"}));

  // The program's icon for every window: the 144 x 144 PNG picture.
  const auto icon = config->icon_png;
  ASSERT_GE(icon.size(), 24u);
  EXPECT_EQ(std::string(icon.begin(), icon.begin() + 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{icon[at]} << 24) | (std::uint32_t{icon[at + 1]} << 16) |
           (std::uint32_t{icon[at + 2]} << 8) | icon[at + 3];
  };
  EXPECT_EQ(be32(16), 144u);  // IHDR width
  EXPECT_EQ(be32(20), 144u);  // IHDR height

  ASSERT_NE(shell::find_packaged_file(config->packaged_files, "/index.html"), nullptr);
  EXPECT_FALSE(shell::find_packaged_file(config->packaged_files, "/index.html")->data.empty());
}

// An updater endpoint that isn't https is the updater's refusal when the shell starts it, so the
// program reports that running it failed, not that the configuration could not be assembled.
TEST(Configuration, TheUpdaterRefusesAPlainHttpEndpointWhenTheShellStartsIt) {
  shell::FakeApp app(std::filesystem::path("/nonexistent"));
  auto config = build_config(false, "http://127.0.0.1:9");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->plugins.empty());
  auto started = shell::set_up_plugins(*config, app);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), updater::insecure_endpoint_text);
  EXPECT_TRUE(config->plugins.empty());

  auto secure = build_config(false, "https://127.0.0.1:9");
  ASSERT_TRUE(secure.has_value()) << secure.error();
  ASSERT_TRUE(shell::set_up_plugins(*secure, app).has_value());
  EXPECT_EQ(secure->plugins.size(), 1u);
  EXPECT_TRUE(secure->plugins.contains("updater"));
}

TEST(Commands, CheckLauncherUpdateAnswersItsFixedText) {
  shell::FakeApp app(Error(std::string("unknown path")));
  auto table = command_table();
  auto answer = table.at("check_launcher_update")(app);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(nlohmann::json::parse(*answer), "Checking for launcher updates...");
  // get_cache_info passes the data folder's failure on as its error text.
  auto info = table.at("get_cache_info")(app);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), "Failed to get app data dir: unknown path");
  EXPECT_TRUE(app.requests().empty());
}

#if ORTAVINE_HAVE_TEST_SERVER
// Checks waiting on a content server that never answers end with the application: the shell's
// clean-up cancels them, every task returns within its bound, and no page gets an answer.
TEST(Commands, ChecksWaitingOnASilentServerEndWithTheApplication) {
  if (!*build_config::ca_file) GTEST_SKIP() << "the build trusts no test root";
  // A server of the test's own, on a free port: two checkouts testing at once never meet.
  test::TestServer server;
  server.never_answer("/manifest.json");
  const auto data = test::scratch_dir("silent");
  std::mutex mutex;
  std::vector<std::string> replies;
  {
    shell::FakeApp app(data);
    app.use_workers(2);
    const auto table = command_table(server.origin());
    for (int i = 0; i < 3; ++i) {
      shell::dispatch_command(table, "check_for_updates", app, [&](std::string reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
      });
    }
    // Three checks on two core workers: all three reach the server, none waits for a worker.
    for (int i = 0; i < 600 && server.requests_for("/manifest.json").size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(server.requests_for("/manifest.json").size(), 3u);
    app.clean_up_before_exit();
    EXPECT_TRUE(app.tasks_ended());
    EXPECT_TRUE(app.cancel_signal().cancelled());
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(replies.empty()) << replies.front();
}
#endif

}  // namespace
}  // namespace ortavine::app
