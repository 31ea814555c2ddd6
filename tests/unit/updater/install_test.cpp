/*
 * Tests the path from a downloaded release's bytes to the command line that starts its installer:
 * telling the kind of file by its first bytes, writing or extracting the installer into a new
 * folder, and quoting the arguments. The quoting tests are tables of literal text, and the
 * executable form is also split again to show that the arguments survive. The file tests work in
 * temporary folders and look at what is left there, so that leftovers of a refused release show up
 * too. On Linux a forked child prepares installers on a tiny file system of its own, which gives a
 * real full-disk error.
 */
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/process.hpp"
#include "test_files.hpp"

namespace ortavine::updater {
namespace {

namespace fs = std::filesystem;

// Quotes go around an argument that is empty, holds a space or tab, or starts with a slash.
// Backslashes are doubled only where a quote follows: `C:\My Files\` is enclosed, so its last
// backslash would escape the closing quote and becomes two, while `a\\b\` is not enclosed and
// stays as it is.
TEST(ArgumentRulesTest, ProgramRule) {
  // `a\"b` joins both rules without any enclosing quotes: the backslash before the quote is
  // doubled and the quote gets one of its own, which makes three backslashes and a quote.
  const std::pair<std::string, std::string> cases[] = {
      {"--profile", "--profile"},
      {R"(C:\My Files\)", R"("C:\My Files\\")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {"/flag", R"("/flag")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\b\)", R"(a\\b\)"},  // backslashes not before a quote stay, also at the end when not enclosed
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(program_argument(argument), expected) << argument;
    // What a Windows program's own parser gives back is the argument itself (as valid text).
    const auto split = platform::split_command_line(program_argument(argument));
    // Asserted before `split[0]` is read. For the empty argument it also shows that `""` still
    // counts as one argument instead of vanishing.
    ASSERT_EQ(split.size(), 1u) << argument;
    // The byte 0xFF can't occur in UTF-8 and is written as U+FFFD, the bytes EF BF BD, so this one
    // case can't come back as it went in.
    if (argument != "bad\xff") EXPECT_EQ(split[0], argument);
  }
}

// Quotes are written twice because the result goes inside the quoted LAUNCHAPPARGS value, where
// msiexec reads two quotes as one. An enclosing quote thus becomes two and a quote within the
// argument four: `say"hi"` ends in six, the four of its last quote and the two that close the
// argument.
TEST(ArgumentRulesTest, PackageRule) {
  // With an option, only the part after `=` is enclosed. In `-x="q" r` the six quotes after `=`
  // are the two that open the value and the four of its first inner quote.
  const std::pair<std::string, std::string> cases[] = {
      {"--profile", "--profile"},
      // The closing quote must stay one: the backslash before it is doubled.
      {R"(C:\My Files\)", R"(""C:\My Files\\"")"},
      {R"(a\"b c\d)", R"(""a\\""""b c\d"")"},
      {"--name=a b", R"(--name=""a b"")"},
      {"", R"("""")"},
      {R"(say"hi")", R"(""say""""hi"""""")"},
      {R"(-x="q" r)", R"(-x=""""""q"""" r"")"},
      {"a=b c", R"(""a=b c"")"},  // only an option (leading "-") keeps its name outside the quotes
      {"-flag", "-flag"},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(package_argument(argument), expected) << argument;
}

// The order of the parameters is part of the check. An executable gets its mode switches, /UPDATE,
// /ARGS with the launcher's arguments, and then the extra ones; a package gets /i with its path,
// the mode switches, /promptrestart, the extra ones, and last the two properties that start the
// launcher again.
TEST(ArgumentRulesTest, InstallerCommandLines) {
  // The path has a space and a backslash at the end, so both quoting rules have to enclose it and
  // double that backslash.
  const std::vector<std::string> args = {"--profile", R"(C:\My Files\)"};
  const Installer exe{ReleaseKind::Executable, "/tmp/up/Ortavine-1.1.0-installer.exe"};
  const Installer msi{ReleaseKind::Package, "/tmp/up/Ortavine-1.1.0-installer.msi"};
  struct Case {
    Installer installer;
    InstallMode mode;
    // Goes in as it is: `program_argument` would enclose `/D=x` for its leading slash, but the
    // expected text has it bare.
    std::vector<std::string> extra;
    // With a value, msiexec is named by its full path in System32 below this folder; without one,
    // by its bare name.
    std::optional<std::string> system_root;
    std::string program;
    std::string parameters;
  };
  const Case cases[] = {
      {exe,
       InstallMode::Passive,
       {},
       std::nullopt,
       exe.path.string(),
       R"(/P /R /UPDATE /ARGS --profile "C:\My Files\\")"},
      {exe,
       InstallMode::Quiet,
       {"/D=x"},
       std::nullopt,
       exe.path.string(),
       R"(/S /R /UPDATE /ARGS --profile "C:\My Files\\" /D=x)"},
      {exe,
       InstallMode::BasicUi,
       {},
       std::nullopt,
       exe.path.string(),
       R"(/UPDATE /ARGS --profile "C:\My Files\\")"},
      {msi,
       InstallMode::Passive,
       {},
       std::nullopt,
       "msiexec.exe",
       R"(/i "/tmp/up/Ortavine-1.1.0-installer.msi" /passive /promptrestart AUTOLAUNCHAPP=True )"
       R"(LAUNCHAPPARGS="--profile ""C:\My Files\\""")"},
      {msi,
       InstallMode::BasicUi,
       {"TARGETDIR=x"},
       std::string(R"(C:\Windows)"),
       R"(C:\Windows\System32\msiexec.exe)",
       R"(/i "/tmp/up/Ortavine-1.1.0-installer.msi" /qb+ /promptrestart TARGETDIR=x AUTOLAUNCHAPP=True )"
       R"(LAUNCHAPPARGS="--profile ""C:\My Files\\""")"},
      {msi,
       InstallMode::Quiet,
       {},
       std::nullopt,
       "msiexec.exe",
       R"(/i "/tmp/up/Ortavine-1.1.0-installer.msi" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--profile ""C:\My Files\\""")"},
  };
  for (const auto& c : cases) {
    const auto command = installer_command(c.installer, {c.mode, c.extra}, args, c.system_root);
    EXPECT_EQ(command.program.string(), c.program);
    EXPECT_EQ(command.parameters, c.parameters);
  }
  // The launcher's arguments reach an executable installer as they were.
  const auto split = platform::split_command_line(installer_command(exe, {}, args, std::nullopt).parameters);
  // The options were left at their defaults and gave /P and /R, the switches of the passive mode.
  // Splitting also undoes the doubled backslash, so the path ends in a single one again.
  EXPECT_EQ(split,
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--profile", R"(C:\My Files\)"}));
}

// `detect_kind` is given bytes alone, no file name. Signatures cut one byte short must give
// nullopt: two bytes mark an executable, eight a package, and four a zip, or eight when `PK00`
// comes first.
TEST(InstallerFilesTest, KindNamesAndFolder) {
  const auto kind = [](std::string bytes) { return detect_kind(test::bytes_of(bytes)); };
  EXPECT_EQ(kind("PK\x03\x04rest"), ReleaseKind::Zip);
  EXPECT_EQ(kind(std::string("PK\x05\x06", 4)), ReleaseKind::Zip);
  EXPECT_EQ(kind("PK\x07\x08"), ReleaseKind::Zip);
  EXPECT_EQ(kind("PK00PK\x03\x04"), ReleaseKind::Zip);
  EXPECT_EQ(kind("MZ"), ReleaseKind::Executable);
  EXPECT_EQ(kind("MZ not really a program"), ReleaseKind::Executable);
  EXPECT_EQ(kind("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), ReleaseKind::Package);
  EXPECT_EQ(kind("\xD0\xCF\x11\xE0\xA1\xB1\x1A"), std::nullopt);
  EXPECT_EQ(kind("PK\x03"), std::nullopt);
  EXPECT_EQ(kind("PK00PK\x03"), std::nullopt);
  EXPECT_EQ(kind("M"), std::nullopt);
  EXPECT_EQ(kind(""), std::nullopt);
  EXPECT_EQ(kind("#!/bin/sh"), std::nullopt);

  EXPECT_EQ(installer_file_name("Ortavine", "1.1.0", ReleaseKind::Executable),
            "Ortavine-1.1.0-installer.exe");
  EXPECT_EQ(installer_file_name("Ortavine", "2.0.0-rc.1", ReleaseKind::Executable),
            "Ortavine-2.0.0-rc.1-installer.exe");
  EXPECT_EQ(installer_file_name("Ortavine", "1.1.0", ReleaseKind::Package), "Ortavine-1.1.0-installer.msi");

  test::TempDir temp;
  const auto first = create_update_folder(temp.path(), "Ortavine", "1.1.0");
  // The same arguments again must give another folder, so that two runs for one version don't
  // write into each other's files. The six letters or digits at the end of the name make the
  // difference.
  const auto second = create_update_folder(temp.path(), "Ortavine", "1.1.0");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(
      std::regex_match(first->filename().string(), std::regex("Ortavine-1\\.1\\.0-updater-[A-Za-z0-9]{6}")))
      << *first;
  EXPECT_TRUE(fs::is_directory(*first));
  // The parent folder is not created on the way: when it is missing, the system's own error comes
  // back, here ENOENT, number 2.
  const auto missing = create_update_folder(temp.path() / "gone", "Ortavine", "1.1.0");
  EXPECT_EQ(missing, Error(std::string("No such file or directory (os error 2)")));
}

TEST(InstallerFilesTest, ExecutableAndPackageAreWrittenUnchanged) {
  test::TempDir temp;
  const std::string exe_bytes = "MZ\x90\x00 anything";
  const auto exe = prepare_installer(test::bytes_of(exe_bytes), temp.path(), "Ortavine", "2.0.0-rc.1");
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_EQ(exe->kind, ReleaseKind::Executable);
  EXPECT_EQ(exe->path.filename(), "Ortavine-2.0.0-rc.1-installer.exe");
  EXPECT_EQ(test::read_file(exe->path), exe_bytes);

  // What follows the eight signature bytes is filler. The kind is decided by the signature, so the
  // test needs no real package.
  const std::string msi_bytes = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
  const auto msi = prepare_installer(test::bytes_of(msi_bytes), temp.path(), "Ortavine", "1.1.0");
  ASSERT_TRUE(msi) << msi.error();
  EXPECT_EQ(msi->kind, ReleaseKind::Package);
  EXPECT_EQ(msi->path.filename(), "Ortavine-1.1.0-installer.msi");
  EXPECT_EQ(test::read_file(msi->path), msi_bytes);

  // A file of no known kind is refused before any folder is made.
  const auto before = test::list_tree(temp.path());
  EXPECT_EQ(prepare_installer(test::bytes_of("#!/bin/sh\n"), temp.path(), "Ortavine", "1.1.0"),
            Error(std::string("invalid updater binary format")));
  // The folder already holds the two installers from above, so it is compared with the listing
  // taken just before the call and not with an empty one.
  EXPECT_EQ(test::list_tree(temp.path()), before);
}

// The installer is looked for at the top level only, with its extension in lower case. It keeps
// the name it had in the archive, unlike a bare executable or package, which is named after the
// product and version.
TEST(InstallerFilesTest, ArchivesGiveTheirTopLevelInstaller) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;  // installer file name, or the failure text
  };
  // Serves twice: as the expected error, and in the loop as the mark of a case that has to fail.
  const std::string not_found = "binary for the current target not found in the archive";
  const Case cases[] = {
      {"exe at the top", {{"readme.txt", "hi"}, {"installer.exe", "#!/bin/sh\n"}}, "installer.exe"},
      {"msi at the top", {{"setup.msi", "package"}}, "setup.msi"},
      {"installer in a sub-folder", {{"bin/", ""}, {"bin/installer.exe", "x"}}, not_found},
      {"upper-case extension", {{"SETUP.EXE", "x"}}, not_found},
      {"no installer", {{"notes.txt", "x"}}, not_found},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that the check for emptiness sees only what this archive
    // left.
    test::TempDir temp;
    const std::string zip = test::make_zip(c.entries);
    const auto installer = prepare_installer(test::bytes_of(zip), temp.path(), "Ortavine", "1.1.0");
    if (c.expected == not_found) {
      EXPECT_EQ(installer, Error(not_found)) << c.what;
      // An archive without an installer is of no use: what it extracted goes with the folder.
      EXPECT_TRUE(fs::is_empty(temp.path())) << c.what;
      continue;
    }
    ASSERT_TRUE(installer) << c.what << ": " << installer.error();
    EXPECT_EQ(installer->path.filename(), c.expected) << c.what;
    // None of these contents starts with a known signature, so inside an archive the kind follows
    // from the extension and not from the first bytes.
    EXPECT_EQ(installer->kind, c.expected.ends_with(".msi") ? ReleaseKind::Package : ReleaseKind::Executable);
    // Every entry is extracted, with its content.
    for (const auto& [name, content] : c.entries) {
      EXPECT_EQ(test::read_file(installer->path.parent_path() / name), content) << c.what;
    }
  }
}

// One bad entry refuses the whole archive, whether a good `installer.exe` comes before it, as in
// the first case, or after it, as with the link.
TEST(InstallerFilesTest, ArchiveEntriesMayNotLeaveTheUpdateFolder) {
  // `a/../../escaped.exe` goes into `a` and then up twice, which ends one level above the update
  // folder. A check of the name's beginning alone would let it through.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"parent step", {{"installer.exe", "x"}, {"../escaped.exe", "evil"}}},
      {"parent step inside", {{"a/", ""}, {"a/../../escaped.exe", "evil"}}},
      {"backslash parent step", {{"..\\escaped.exe", "evil"}}},
      {"absolute name", {{"/tmp/escaped.exe", "evil"}}},
      {"link out", {{"link", "->/etc"}, {"installer.exe", "x"}}},
  };
  for (const auto& [what, entries] : cases) {
    test::TempDir temp;
    // One level further down than in the other tests, so that a file written just above the update
    // folder still lies within the TempDir and shows up in its listing.
    const fs::path updates = temp.path() / "updates";
    fs::create_directory(updates);
    const auto installer =
        prepare_installer(test::bytes_of(test::make_zip(entries)), updates, "Ortavine", "1.1.0");
    EXPECT_FALSE(installer) << what;
    // Nothing of the archive was written, inside or outside, and the update folder is gone again.
    EXPECT_EQ(test::list_tree(temp.path()), std::vector<std::string>{"updates"}) << what;
  }
}

TEST(InstallerFilesTest, DamagedArchiveFailsWithTheReadersText) {
  test::TempDir temp;
  // Bytes that don't compress, so that cutting the archive cuts into the entry's data.
  std::string noise(64 * 1024, '\0');
  // A linear congruential generator with a fixed start, so each run gets the same bytes. The top
  // byte of the state is used because the low bits of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  std::string zip = test::make_zip({{"installer.exe", noise}});
  // The first half keeps the entry's header and part of its data. The name `installer.exe` can
  // still be read, so the error has to be about the damage and not about a missing installer.
  zip.resize(zip.size() / 2);
  const auto installer = prepare_installer(test::bytes_of(zip), temp.path(), "Ortavine", "1.1.0");
  ASSERT_FALSE(installer);
  EXPECT_FALSE(installer.error().empty());
  EXPECT_NE(installer.error(), "binary for the current target not found in the archive");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

#if defined(__linux__)
// What a child process saw when it prepared an installer on a file system of its own.
struct OnTinyDisk {
  std::string skipped;  // why the child could not make the file system, if it could not
  std::string error;    // the failure text, empty on success
  // Paths still in the temporary folder after the attempt, as `list_tree` gives them.
  std::vector<std::string> left;
};

// Prepares the installer in a child process that has a private mount namespace with a 64 KiB tmpfs
// as its temporary folder: a real full disk, without touching the machine's own mounts. Without root
// the child asks for a user namespace first, where the kernel allows one.
OnTinyDisk prepare_on_tiny_disk(const std::string& release) {
  // Made before the fork and removed by the parent. The child leaves through `_exit`, which runs
  // no destructors, so it doesn't delete the folder while the parent still uses it.
  test::TempDir temp;
  // The child's results come back as text through this pipe, since nothing it stores in memory
  // after the fork reaches the parent.
  int channel[2];
  if (::pipe(channel) != 0) return {"no pipe", {}, {}};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // Sends one line, whose first word (skip, error or left) tells the parent which field it
    // belongs to.
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(channel[1], text.data(), text.size());
    };
    const bool isolated = ::unshare(CLONE_NEWNS) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
    // The mounts are made private first, because those of a new namespace may still be shared with
    // the old one, and the tmpfs could then spread to the machine's own mounts. The chain stops at
    // the first failure, so errno belongs to the call that failed.
    if (!isolated || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", temp.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
      say(std::string("skip ") + std::strerror(errno));
      ::_exit(0);
    }
    const auto installer = prepare_installer(test::bytes_of(release), temp.path(), "Ortavine", "1.1.0");
    say("error " + (installer ? std::string() : installer.error()));
    // Has to be listed by the child: the tmpfs exists only in its namespace, and the parent would
    // see an empty folder whatever was left.
    for (const auto& entry : test::list_tree(temp.path())) say("left " + entry);
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent has closed its own write end above; with it open, `read` would never report the end
  // of the pipe and the loop would not finish.
  std::string output;
  char buffer[512];
  // Read to the end before waiting for the child, which could otherwise block on a full pipe while
  // the parent waits for it to exit.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  OnTinyDisk seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("skip ")) seen.skipped = line.substr(5);
    if (line.starts_with("error ")) seen.error = line.substr(6);
    if (line.starts_with("left ")) seen.left.push_back(line.substr(5));
  }
  // Comes after the lines are read, so that it replaces an error already reported: a child that
  // crashed halfway must not pass for one that met a full disk.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) seen.error = "the child ended abnormally: " + output;
  return seen;
}

TEST(InstallerFilesTest, FullDiskNamesTheSystemsErrorAndLeavesNothing) {
  // Bytes that don't compress, four times what the disk holds.
  std::string noise(256 * 1024, '\0');
  std::uint32_t state = 777;
  for (auto& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  // The archive has a small file that fits ahead of the one that doesn't, so extracted files have
  // to be cleaned up as well. The `MZ` in front makes plain noise count as an executable.
  const std::pair<const char*, std::string> releases[] = {
      {"archive", test::make_zip({{"readme.txt", "small"}, {"installer.exe", noise}})},
      {"executable", "MZ" + noise},
  };
  for (const auto& [what, release] : releases) {
    const auto seen = prepare_on_tiny_disk(release);
    // Where the system allows no namespace or mount, the test is skipped and not failed.
    // GTEST_SKIP leaves the test function, so the second release isn't tried either.
    if (!seen.skipped.empty()) GTEST_SKIP() << "no private tmpfs here: " << seen.skipped;
    EXPECT_EQ(seen.error, "No space left on device (os error 28)") << what;
    EXPECT_EQ(seen.left, std::vector<std::string>{}) << what;
  }
}
#endif

}  // namespace
}  // namespace ortavine::updater
