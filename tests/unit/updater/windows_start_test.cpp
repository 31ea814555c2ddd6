// The installer's start on Windows itself: the argument rules read back by the system's own
// command-line parser, ShellExecuteW starting a program with them, and msiexec.exe under SYSTEMROOT.
#include <windows.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "test_files.hpp"
#include "updater/check.hpp"
#include "updater/install.hpp"

namespace ortavine::updater {
namespace {

namespace fs = std::filesystem;

using platform::wide_text;

// The arguments a program started with "<program> <parameters>" sees, by CommandLineToArgvW.
std::vector<std::wstring> parsed(const std::string& parameters) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW((L"installer.exe " + wide_text(parameters)).c_str(), &count);
  std::vector<std::wstring> out(args + 1, args + count);
  LocalFree(args);
  return out;
}

TEST(WindowsStart, ProgramRuleSurvivesTheSystemsParser) {
  const std::string cases[] = {
      "--profile",   R"(C:\My Files\)", "",        "a b",      "tab\there",
      "/flag",       R"(say "hi")",     R"(a\"b)", R"(a\\b\)", R"(\\server\share\)",
      "caf\xc3\xa9", R"(end\")",
  };
  for (const auto& argument : cases) {
    const auto args = parsed(program_argument(argument));
    ASSERT_EQ(args.size(), 1u) << argument;
    EXPECT_EQ(args[0], wide_text(argument)) << argument;
  }
  // All of them on one line, as the installer gets them.
  std::string line;
  for (const auto& argument : cases) line += (line.empty() ? "" : " ") + program_argument(argument);
  const auto args = parsed(line);
  ASSERT_EQ(args.size(), std::size(cases));
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i], wide_text(cases[i])) << cases[i];
}

TEST(WindowsStart, ShellExecuteStartsTheInstallerWithItsArguments) {
  test::TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  ASSERT_EQ(_wputenv_s(L"ORTAVINE_ECHO_ARGS", out.c_str()), 0);

  const Installer installer{ReleaseKind::Executable, fs::path(ORTAVINE_ECHO_ARGS_EXE)};
  const auto command =
      installer_command(installer, WindowsOptions{}, {"--profile", R"(C:\My Files\)", "a\"b"}, std::nullopt);
  ASSERT_TRUE(platform::start_detached(command.program, command.parameters));

  // The program runs on its own; its answer appears whole, once. Under wine the file was once seen
  // to exist and still fail to open (the rename that puts it there holding it a moment longer, as
  // it seems), so it is read once it opens.
  std::optional<std::string> text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!text && std::chrono::steady_clock::now() < deadline) {
    if (std::ifstream file(out, std::ios::binary); file) {
      text.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(text) << "the installer never ran";
  EXPECT_EQ(*text, "/P\n/R\n/UPDATE\n/ARGS\n--profile\nC:\\My Files\\\na\"b\n");
}

TEST(WindowsStart, PackagesRunThroughMsiexecUnderSystemRoot) {
  const auto environment = this_process("Ortavine", "1.0.0", "");
  ASSERT_TRUE(environment.system_root);
  EXPECT_EQ(*environment.system_root, std::getenv("SYSTEMROOT"));
  const Installer package{ReleaseKind::Package, R"(C:\Temp\Ortavine-1.1.0-installer.msi)"};
  const auto command = installer_command(package, WindowsOptions{}, {}, environment.system_root);
  EXPECT_EQ(command.program, fs::path(*environment.system_root + "\\System32\\msiexec.exe"));
  EXPECT_TRUE(fs::is_regular_file(command.program)) << command.program.string();
  const auto args = parsed(command.parameters);
  const std::vector<std::wstring> expected = {L"/i",
                                              LR"(C:\Temp\Ortavine-1.1.0-installer.msi)",
                                              L"/passive",
                                              L"/promptrestart",
                                              L"AUTOLAUNCHAPP=True",
                                              L"LAUNCHAPPARGS="};
  EXPECT_EQ(args, expected);
}

}  // namespace
}  // namespace ortavine::updater
