/*
 * Runs the launch, close and update-check calls against a fake shell that records the window
 * requests it gets, so most tests compare both the answer and the exact order of requests. A test
 * prepares the cache folder, builds a FakeApp on the data folder (or on an error), adds a launcher
 * window, and then makes the call. Windows put in place with add_window leave no entry in
 * requests(), so the lists hold only what the tested code asked for. Success is the JSON text
 * null; failure carries the error text.
 */
#include "launcher/game_window.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_files.hpp"
#include "shell/fake/fake_shell.hpp"

namespace ortavine::launcher {
namespace {

namespace fs = std::filesystem;
using Requests = std::vector<std::string>;

constexpr const char* not_found = "Game files not found. Please download updates first.";

// Each test gets its own folder tree with an empty game cache. A test that expects a new game
// window must call add_entry_page first, because launch_game refuses an empty cache.
class GameWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::scratch_dir("game_window");
    data_ = root_ / "data";
    // Only data_ is handed to FakeApp; launch_game has to arrive at this game_cache folder below
    // it by itself.
    cache_ = data_ / "game_cache";
    fs::create_directories(cache_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream closes at the end of the statement, so the page is on disk before
  // launch_game looks for it.
  void add_entry_page() { std::ofstream(cache_ / "index.html") << "<!doctype html>"; }

  static std::shared_ptr<shell::FakeWindow> add_launcher(shell::FakeApp& app) {
    return app.add_window({.label = "launcher", .url = "index.html", .title = "Ortavine Launcher"});
  }

  fs::path root_, data_, cache_;
};

TEST_F(GameWindowTest, GameWindowSettings) {
  const shell::WindowSettings settings = game_window_settings();
  EXPECT_EQ(settings.label, "game");
  EXPECT_EQ(settings.url, "game://localhost/index.html");
  EXPECT_EQ(settings.title, "Ortavine");
  EXPECT_TRUE(settings.fullscreen);
  EXPECT_FALSE(settings.resizable);
  // The rest as for any new window: shown, focused, framed (hidden by fullscreen), opaque, placed
  // by the fullscreen monitor rather than centred.
  EXPECT_TRUE(settings.visible);
  EXPECT_TRUE(settings.focused);
  EXPECT_TRUE(settings.decorations);
  EXPECT_FALSE(settings.transparent);
  EXPECT_FALSE(settings.centered);
}

// Shows that the check asks whether index.html exists directly in the cache, not what it is: a
// directory of that name passes, while a page one folder down or a dangling link does not.
TEST_F(GameWindowTest, EntryPageCheck) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below can capture nothing and work only on the path
    // they are given.
    void (*prepare)(const fs::path& cache);
    bool launches;
  };
  const Case cases[] = {
      {"empty cache", [](const fs::path&) {}, false},
      {"only index.html", [](const fs::path& c) { std::ofstream(c / "index.html") << "x"; }, true},
      {"a directory named index.html", [](const fs::path& c) { fs::create_directory(c / "index.html"); },
       true},
      {"index.html only in a subfolder",
       [](const fs::path& c) {
         fs::create_directory(c / "game");
         std::ofstream(c / "game" / "index.html") << "x";
       },
       false},
      {"a link to nowhere",
       [](const fs::path& c) {
         // Where links can't be made the cache stays empty, which must not launch either, so the
         // expected result holds both ways.
         if (test::can_make_links()) fs::create_symlink(c / "gone.html", c / "index.html");
       },
       false},
      {"other files but no index.html", [](const fs::path& c) { std::ofstream(c / "app.js") << "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's files; the index.html of the second row would otherwise make the
    // later rows launch.
    fs::remove_all(cache_);
    fs::create_directories(cache_);
    c.prepare(cache_);
    shell::FakeApp app(data_);
    auto launcher = add_launcher(app);

    const auto result = launch_game(app);
    if (c.launches) {
      EXPECT_EQ(result, "null");
      // The launcher goes away before the game window appears.
      EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game"}));
      EXPECT_FALSE(launcher->visible());
      // Asserted rather than expected, because the next line dereferences the window.
      ASSERT_TRUE(app.window("game"));
      EXPECT_EQ(app.window("game")->settings().url, "game://localhost/index.html");
    } else {
      EXPECT_EQ(result.error(), not_found);
      // No hide was even asked for: the page check comes before the launcher is touched, so a
      // refusal leaves the player's window as it was.
      EXPECT_TRUE(app.requests().empty());
      EXPECT_TRUE(launcher->visible());
      EXPECT_FALSE(app.window("game"));
    }
  }
}

TEST_F(GameWindowTest, CacheDirectoryFailureIsPassedOnUnchanged) {
  // Built from an Error, the fake has no data folder to give, and the launch must stop before any
  // window request.
  shell::FakeApp app(Error("unknown path"));
  add_launcher(app);
  EXPECT_EQ(launch_game(app).error(), "Failed to get app data dir: unknown path");
  EXPECT_TRUE(app.requests().empty());
}

TEST_F(GameWindowTest, RefusedHideCreatesNoGameWindow) {
  add_entry_page();
  shell::FakeApp app(data_);
  add_launcher(app)->fail("hide", "window is gone");
  EXPECT_EQ(launch_game(app).error(), "window is gone");
  // The fake records a request even when it refuses it, so the failed hide is listed. Nothing
  // follows it, which shows that the launch stops there.
  EXPECT_EQ(app.requests(), (Requests{"hide launcher"}));
  EXPECT_FALSE(app.window("game"));
}

// By the time creation fails the launcher is already hidden, so it must be shown and focused again
// or the player would have no window left. The answer is still the creation error.
TEST_F(GameWindowTest, RefusedGameWindowBringsTheLauncherBack) {
  add_entry_page();
  shell::FakeApp app(data_);
  auto launcher = add_launcher(app);
  app.fail_create_window("failed to create the web view");
  EXPECT_EQ(launch_game(app).error(), "failed to create the web view");
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game", "show launcher", "focus launcher"}));
  EXPECT_TRUE(launcher->visible());
}

// Two launches that overlap both find no game window; the one that loses gets the duplicate-label
// text, and since the winner's game is running, the launcher must stay hidden.
class GameAppearsLate : public shell::FakeApp {
 public:
  using FakeApp::FakeApp;
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    // Only the first lookup of the game window misses; lookups of the launcher don't use up the
    // miss. The launch therefore goes on to create, is refused for the duplicate label, and can
    // find the running game on a later lookup.
    if (label == "game" && !looked_) {
      looked_ = true;
      return nullptr;
    }
    return FakeApp::get_window(label);
  }

 private:
  bool looked_ = false;
};

TEST_F(GameWindowTest, LosingAnOverlappingLaunchLeavesTheLauncherHidden) {
  add_entry_page();
  GameAppearsLate app(data_);
  auto launcher = add_launcher(app);
  // The winner's window, added directly and so not recorded. The "create game" in the list below
  // is the loser's refused attempt.
  app.add_window(game_window_settings());
  EXPECT_EQ(launch_game(app).error(), "a window with label `game` already exists");
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game"}));
  EXPECT_FALSE(launcher->visible());
}

TEST_F(GameWindowTest, WithoutALauncherWindowTheGameStillStarts) {
  add_entry_page();
  shell::FakeApp app(data_);
  EXPECT_EQ(launch_game(app), "null");
  EXPECT_EQ(app.requests(), (Requests{"create game"}));
  // Its close request finds no launcher to bring back and does nothing else.
  app.window("game")->fire(shell::WindowEventKind::CloseRequested);
  EXPECT_EQ(app.requests(), (Requests{"create game"}));
  EXPECT_FALSE(app.window("game"));
}

TEST_F(GameWindowTest, LaunchWhilePlayingOnlyHidesTheLauncher) {
  shell::FakeApp app(data_);  // no index.html: the cache is not looked at again
  auto launcher = add_launcher(app);
  auto game = app.add_window(game_window_settings());
  EXPECT_EQ(launch_game(app), "null");
  EXPECT_EQ(app.requests(), (Requests{"hide launcher"}));
  EXPECT_FALSE(launcher->visible());
  // The same object as before, so the running game was neither replaced nor reopened.
  EXPECT_EQ(app.window("game"), game);

  launcher->fail("hide", "window is gone");
  EXPECT_EQ(launch_game(app).error(), "window is gone");

  app.remove_window("launcher");
  EXPECT_EQ(launch_game(app), "null");
  // Two entries for three launches: the first hide and the refused one. The third launch had no
  // launcher to hide and recorded nothing.
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "hide launcher"}));
}

TEST_F(GameWindowTest, ThroughTheStates) {
  add_entry_page();
  shell::FakeApp app(data_);
  auto launcher = add_launcher(app);

  // Ready -> Playing.
  ASSERT_EQ(launch_game(app), "null");
  auto game = app.window("game");
  ASSERT_TRUE(game);
  EXPECT_FALSE(launcher->visible());

  // Events other than a close request leave everything alone.
  game->fire(shell::WindowEventKind::Focused);
  game->fire(shell::WindowEventKind::Unfocused);
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game"}));

  // Playing -> Ready: the launcher comes back, focused, and the game window goes.
  game->fire(shell::WindowEventKind::CloseRequested);
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game", "show launcher", "focus launcher"}));
  EXPECT_TRUE(launcher->visible());
  EXPECT_TRUE(launcher->focused());
  EXPECT_FALSE(app.window("game"));
  // Still the first launcher object: it was hidden and shown again, not created anew.
  EXPECT_EQ(app.window("launcher"), launcher);

  // Ready -> Playing again, with a fresh game window and listener.
  ASSERT_EQ(launch_game(app), "null");
  // Looked up again because the old pointer belongs to the window that has closed; firing on that
  // one would not reach the new listener.
  game = app.window("game");
  ASSERT_TRUE(game);

  // Playing -> Game only: close_launcher from the game's page.
  EXPECT_EQ(close_launcher(app), "null");
  EXPECT_FALSE(app.window("launcher"));
  EXPECT_TRUE(app.window("game"));

  // Game only -> no window at all: the listener finds no launcher.
  const auto before = app.requests().size();
  game->fire(shell::WindowEventKind::CloseRequested);
  EXPECT_EQ(app.requests().size(), before);
  EXPECT_FALSE(app.window("game"));
}

// A failed show must not stop the listener: focus is still asked for, and the game window still
// goes.
TEST_F(GameWindowTest, CloseListenerFocusesEvenWhenShowFails) {
  add_entry_page();
  shell::FakeApp app(data_);
  auto launcher = add_launcher(app);
  ASSERT_EQ(launch_game(app), "null");
  launcher->fail("show", "cannot show");
  app.window("game")->fire(shell::WindowEventKind::CloseRequested);
  EXPECT_EQ(app.requests(), (Requests{"hide launcher", "create game", "show launcher", "focus launcher"}));
  EXPECT_TRUE(launcher->focused());
  EXPECT_FALSE(app.window("game"));
}

TEST_F(GameWindowTest, CloseLauncher) {
  shell::FakeApp app(data_);
  auto launcher = add_launcher(app);
  launcher->fail("close", "the event loop has ended");
  EXPECT_EQ(close_launcher(app).error(), "the event loop has ended");
  // A refused close leaves the launcher in place.
  EXPECT_TRUE(app.window("launcher"));

  add_launcher(app);
  EXPECT_EQ(close_launcher(app), "null");
  EXPECT_FALSE(app.window("launcher"));
  // Already gone: still fine.
  EXPECT_EQ(close_launcher(app), "null");
  // Three successful or refused closes would look alike here, but only two are listed: the call
  // made after the launcher had gone sent no request.
  EXPECT_EQ(app.requests(), (Requests{"close launcher", "close launcher"}));
}

TEST_F(GameWindowTest, CheckLauncherUpdateAlwaysAnswersTheSameText) {
  shell::FakeApp app(Error("unknown path"));  // nothing to read: it must not need anything
  for (int i = 0; i < 2; ++i) {
    // The inner quotes belong to the answer, which is a JSON string. The second round shows that
    // asking again changes nothing.
    EXPECT_EQ(check_launcher_update(app), "\"Checking for launcher updates...\"");
  }
  EXPECT_TRUE(app.requests().empty());
}

}  // namespace
}  // namespace ortavine::launcher
