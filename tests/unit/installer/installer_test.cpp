// The setup program for real, under wine, with the stand-in program (tests/unit/installer/
// payload_standin.cpp) in the launcher's place: a quiet install and its uninstall, and the
// launcher's own update, whose install step starts the downloaded setup program, which replaces
// version 1 with version 2 and starts it with the old launcher's arguments.
#include <windows.h>
#include <gtest/gtest.h>
#include <winsock2.h>  // before windows.h, as the test server's HTTP library wants

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "shell/fake/fake_shell.hpp"
#include "test_files.hpp"
#include "test_server.hpp"
#include "updater/service.hpp"
#include "updater/settings.hpp"
#include "windows_places.hpp"

namespace ortavine::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::wstring kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\net.quellmark.ov";

fs::path install_dir() { return local_app_data() / "Programs" / "Ortavine"; }
fs::path shortcut() { return start_menu_programs() / "Ortavine.lnk"; }
fs::path player_data() { return roaming_app_data() / "net.quellmark.ov"; }

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The stand-in program of this version, as the build made it.
fs::path standin_program(const std::string& version) {
  return fs::path(ORTAVINE_SETUP_V1).parent_path() / ("standin-" + version) / "ortavine.exe";
}

// Compared whole, without printing a program's bytes when they differ.
bool same_contents(const fs::path& a, const fs::path& b) {
  const auto left = read_whole(a);
  return left && left == read_whole(b);
}

// Takes away whatever an earlier test or run installed, through the uninstaller when there is one,
// so that every test starts from a profile without the launcher.
void remove_installed() {
  if (fs::exists(install_dir() / "uninstall.exe")) {
    run_to_end(install_dir() / "uninstall.exe", L"/S");
    // The uninstaller runs on from a copy of itself in the temporary folder.
    wait_until([] { return !user_registry_key_exists(kUninstallKey) && !fs::exists(install_dir()); });
  }
  std::error_code ignored;
  fs::remove_all(install_dir(), ignored);
  fs::remove(shortcut(), ignored);
  RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey.c_str());
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_installed();
    ASSERT_EQ(_wputenv_s(L"ORTAVINE_STANDIN_RECORD", record_.c_str()), 0);
  }
  void TearDown() override {
    remove_installed();
    std::error_code ignored;
    fs::remove_all(player_data(), ignored);
  }

  // Waits for the stand-in's record naming `version`; answers its lines after the version.
  std::optional<std::vector<std::string>> arguments_recorded_by(const std::string& version) {
    std::optional<std::string> text;
    wait_until([&] {
      text = read_whole(record_);
      return text && text->starts_with("version " + version + "\n");
    });
    if (!text || !text->starts_with("version " + version + "\n")) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = text->find('\n') + 1;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
    return lines;
  }

  TempDir scratch_;
  fs::path record_ = scratch_.path() / "record.txt";
};

TEST_F(InstallerTest, QuietInstallThenUninstallKeepsThePlayersData) {
  ASSERT_EQ(run_to_end(ORTAVINE_SETUP_V1, L"/S"), 0ul);

  const fs::path dir = install_dir();
  std::uintmax_t bytes = 0;
  for (const char* name : {"ortavine.exe", "WebView2Loader.dll", "LICENSE.txt", "uninstall.exe"}) {
    ASSERT_TRUE(fs::is_regular_file(dir / name)) << name;
    bytes += fs::file_size(dir / name);
  }
  EXPECT_TRUE(same_contents(dir / "ortavine.exe", standin_program("1.0.0")));
  EXPECT_EQ(shortcut_target(shortcut()), dir / "ortavine.exe");

  const auto text = [](const wchar_t* name) { return user_registry_text(kUninstallKey, name); };
  EXPECT_EQ(text(L"DisplayName"), L"Ortavine");
  EXPECT_EQ(text(L"DisplayVersion"), L"1.0.0");
  EXPECT_EQ(text(L"Publisher"), L"quellmark");
  EXPECT_EQ(text(L"DisplayIcon"), L"\"" + (dir / "ortavine.exe").wstring() + L"\",0");
  EXPECT_EQ(text(L"InstallLocation"), dir.wstring());
  EXPECT_EQ(text(L"UninstallString"), L"\"" + (dir / "uninstall.exe").wstring() + L"\"");
  EXPECT_EQ(text(L"QuietUninstallString"), L"\"" + (dir / "uninstall.exe").wstring() + L"\" /S");
  // Kilobytes, as the list of programs shows them.
  const auto size = user_registry_number(kUninstallKey, L"EstimatedSize");
  ASSERT_TRUE(size);
  EXPECT_NEAR(static_cast<double>(*size), static_cast<double>(bytes) / 1024, 4.0);

  // The player's game cache and settings, which the launcher made after installing.
  fs::create_directories(player_data() / "game_cache");
  write_file(player_data() / "game_cache" / "index.html", "<p>the game</p>");
  // And something the player put into the program's folder: not setup's, so not removed.
  write_file(dir / "notes.txt", "mine");

  ASSERT_EQ(run_to_end(dir / "uninstall.exe", L"/S"), 0ul);
  // The uninstaller goes on from a copy of itself; the entry in the list of programs is the last
  // thing it removes.
  ASSERT_TRUE(wait_until([] { return !user_registry_key_exists(kUninstallKey); }))
      << "the uninstaller never ended";
  for (const char* name : {"ortavine.exe", "WebView2Loader.dll", "LICENSE.txt"}) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  EXPECT_EQ(read_whole(dir / "notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir / "uninstall.exe"));
  EXPECT_FALSE(fs::exists(shortcut()));
  EXPECT_EQ(read_whole(player_data() / "game_cache" / "index.html"), "<p>the game</p>");

  // Without the player's file, the folder goes too.
  fs::remove(dir / "notes.txt");
  ASSERT_EQ(run_to_end(ORTAVINE_SETUP_V1, L"/S"), 0ul);
  ASSERT_EQ(run_to_end(dir / "uninstall.exe", L"/S"), 0ul);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir); }));
}

// The launcher's arguments that the update hands on: the Part's own pair, an empty one, and one
// with a double quote; each must reach the new launcher unchanged.
const std::vector<std::string> kLauncherArgs = {"--profile", R"(C:\My Files\)", "", R"(say "hi")"};

fs::path msiexec() { return fs::path(std::getenv("SYSTEMROOT")) / "System32" / "msiexec.exe"; }

// Wine's msiexec reads a property's doubled quotes differently from Windows' (which turns each
// pair into one quote): it drops them, so an argument with a space reaches the program in pieces.
// The package road under wine is shown with arguments that need no quotes; the quoting itself is
// the unit tests' (ArgumentRulesTest.PackageRule).
const std::vector<std::string> kPlainLauncherArgs = {"--profile", R"(C:\Games\ortavine\)"};

struct UpdateCase {
  const char* name;
  const char* mode;  // the launcher's installMode
  fs::path release_v1;
  fs::path release_v2;
  bool package;  // an .msi, run by msiexec
  std::vector<std::string> launcher_args;
  std::string parameters_end;  // how the installer's command line ends
  // How long the old launcher stays after the update has ended it. A setup program must wait for
  // it; msiexec takes longer to reach the files than the launcher does to end.
  std::chrono::seconds lingering;
};

void install_release(const UpdateCase& c) {
  if (c.package) {
    ASSERT_EQ(run_to_end(msiexec(), L"/i \"" + c.release_v1.wstring() + L"\" /quiet"), 0ul);
  } else {
    ASSERT_EQ(run_to_end(c.release_v1, L"/S"), 0ul);
  }
}

void remove_release(const UpdateCase& c) {
  if (c.package) {
    // By either package's product; the one not installed answers that it isn't.
    for (const auto& package : {c.release_v2, c.release_v1}) {
      run_to_end(msiexec(), L"/x \"" + package.wstring() + L"\" /quiet");
    }
  }
  remove_installed();
}

TEST_F(InstallerTest, TheLaunchersUpdateStartsTheNewVersionWithItsArguments) {
  const std::string nsis_args = R"( /UPDATE /ARGS --profile "C:\My Files\\" "" "say \"hi\"")";
  const UpdateCase cases[] = {
      {"setup, passive", "passive", ORTAVINE_SETUP_V1, ORTAVINE_SETUP_V2, false, kLauncherArgs,
       "/P /R" + nsis_args, std::chrono::seconds(2)},
      {"setup, quiet", "quiet", ORTAVINE_SETUP_V1, ORTAVINE_SETUP_V2, false, kLauncherArgs,
       "/S /R" + nsis_args, std::chrono::seconds(2)},
      {"package, passive", "passive", ORTAVINE_MSI_V1, ORTAVINE_MSI_V2, true, kPlainLauncherArgs,
       R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--profile C:\Games\ortavine\")",
       std::chrono::seconds(0)},
  };

  TempDir keys;
  const MinisignKey key = make_minisign_key(keys.path(), "studio");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string release = read_file(c.release_v2);
    const std::string file_name = c.release_v2.filename().string();
    TestServer server;
    server.serve("/releases/" + file_name, release);
    server.serve("/updater/windows/1.0.0",
                 Json{{"version", "2.0.0"},
                      {"platforms",
                       {{"windows-x86_64",
                         {{"url", server.origin() + "/releases/" + file_name},
                          {"signature", minisign_sign_bytes(key, keys.path(), release)}}}}}}
                     .dump(),
                 200, "application/json");

    remove_release(c);
    install_release(c);
    // The player left the shortcut as it was made; the update keeps it.
    ASSERT_EQ(shortcut_target(shortcut()), install_dir() / "ortavine.exe");

    // The installed version 1 is the launcher that runs the update: it stays running until the
    // hold file goes, which the update's end of the process takes away (after `lingering`), so
    // the installer may meet its program file still in use.
    const fs::path hold = scratch_.path() / "hold";
    write_file(hold, "");
    ASSERT_EQ(_wputenv_s(L"ORTAVINE_STANDIN_HOLD", hold.c_str()), 0);
    ASSERT_TRUE(platform::start_detached(install_dir() / "ortavine.exe", "--old"));
    ASSERT_EQ(arguments_recorded_by("1.0.0"), std::vector<std::string>{"--old"});

    updater::Environment environment;
    environment.product_name = "Ortavine";
    environment.version = "1.0.0";
    environment.target = "windows";
    environment.arch = "x86_64";
    environment.exe_path = install_dir() / "ortavine.exe";
    environment.temp_dir = scratch_.path();
    environment.launcher_args = c.launcher_args;
    environment.system_root = std::getenv("SYSTEMROOT");
    environment.ca_file = ca_file();
    std::vector<std::string> log;
    std::thread ending;
    updater::Effects effects;
    effects.cleanup = [&] { log.push_back("cleanup"); };
    effects.start = [&](const fs::path& program, std::string_view parameters) {
      log.push_back("start " + program.filename().string() + " " + std::string(parameters));
      return platform::start_detached(program, parameters);
    };
    effects.exit = [&](int status) {
      log.push_back("exit " + std::to_string(status));
      ending = std::thread([hold, lingering = c.lingering] {
        std::this_thread::sleep_for(lingering);
        std::filesystem::remove(hold);
      });
    };
    Json section = updater::launcher_settings_section(server.origin(), key.pubkey);
    section["windows"] = {{"installMode", c.mode}};
    auto service = updater::UpdaterService::create(section, std::move(environment), std::move(effects));
    ASSERT_TRUE(service) << service.error();

    shell::FakeApp app(scratch_.path());
    const auto call = [&](const std::string& operation, const std::string& args) {
      shell::PluginCall plugin_call{operation, args, [](std::string) {}};
      return updater::plugin_handler(*service)(app, plugin_call);
    };
    const auto record = call("check", "null");
    ASSERT_TRUE(record) << record.error();
    const auto answer = call("downloadAndInstall", R"({"rid":)" + Json::parse(*record)["rid"].dump() + "}");
    ASSERT_TRUE(answer) << answer.error();
    ending.join();

    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "cleanup");
    const std::string program = c.package ? "msiexec.exe" : "Ortavine-2.0.0-installer.exe";
    EXPECT_TRUE(log[1].starts_with("start " + program + " ")) << log[1];
    EXPECT_TRUE(log[1].ends_with(c.parameters_end)) << log[1];
    EXPECT_EQ(log[2], "exit 0");

    EXPECT_EQ(arguments_recorded_by("2.0.0"), c.launcher_args);
    EXPECT_TRUE(same_contents(install_dir() / "ortavine.exe", standin_program("2.0.0")));
    EXPECT_EQ(shortcut_target(shortcut()), install_dir() / "ortavine.exe");
    if (!c.package) {
      EXPECT_EQ(user_registry_text(kUninstallKey, L"DisplayVersion"), L"2.0.0");
    }

    // The installer ends a moment after starting the launcher; its folder is ours to remove.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    for (const auto& folder : folders) {
      EXPECT_TRUE(wait_until([&] {
        std::error_code error;
        fs::remove_all(folder, error);
        return !error;
      })) << folder;
    }
    ASSERT_EQ(_wputenv_s(L"ORTAVINE_STANDIN_HOLD", L""), 0);
    remove_release(c);
  }
}

}  // namespace
}  // namespace ortavine::test
