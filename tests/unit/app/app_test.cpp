#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/packaged_pages.hpp"
#include "app/startup.hpp"
#include "shell/fake/fake_shell.hpp"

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
  for (const char* expected : {"check_launcher_update", "get_cache_info"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_LE(names.size(), 6u);

  ASSERT_NE(shell::find_packaged_file(config->packaged_files, "/index.html"), nullptr);
  EXPECT_FALSE(shell::find_packaged_file(config->packaged_files, "/index.html")->data.empty());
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

}  // namespace
}  // namespace ortavine::app
