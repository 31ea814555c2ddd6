// Turning a verified release file into a started installer: its kind, the update folder and file
// names, safe ZIP extraction, and the installer's command line by the program and package rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "updater/settings.hpp"

namespace ortavine::updater {

enum class ReleaseKind { Zip, Executable, Package };

// By the first bytes: a ZIP local/empty/spanned header, "MZ", or the compound-file signature.
std::optional<ReleaseKind> detect_kind(std::span<const std::uint8_t> bytes);

// "<product>-<version>-installer.exe" or ".msi".
std::string installer_file_name(std::string_view product, std::string_view version, ReleaseKind kind);

// A new folder "<product>-<version>-updater-" and six random letters or digits inside `temp`.
Result<std::filesystem::path> create_update_folder(const std::filesystem::path& temp,
                                                   std::string_view product, std::string_view version);

// Extracts every entry of the ZIP archive in `bytes` into `folder`. An archive with an entry that
// would land outside it (an absolute name, a ".." step, a link) is refused before anything is written.
Result<void> extract_zip(std::span<const std::uint8_t> bytes, const std::filesystem::path& folder);

// One argument for an executable installer, quoted so that the program's own command-line parser
// gives it back unchanged.
std::string program_argument(std::string_view argument);

// One argument inside an installer package's LAUNCHAPPARGS property.
std::string package_argument(std::string_view argument);

struct Installer {
  ReleaseKind kind;  // Executable or Package
  std::filesystem::path path;
};

// Writes the installer for `bytes` into a new update folder: the archive's first top-level "exe" or
// "msi" entry, or the bytes themselves under the installer file name. On failure the folder and
// whatever was written into it are removed again; a file the system refused to write is described
// by the system's own error text ("No space left on device (os error 28)").
Result<Installer> prepare_installer(std::span<const std::uint8_t> bytes, const std::filesystem::path& temp,
                                    std::string_view product, std::string_view version);

struct InstallerCommand {
  std::filesystem::path program;
  std::string parameters;  // one command-line text
};

// What to start and with which parameters. `system_root` is the SYSTEMROOT variable, when set.
InstallerCommand installer_command(const Installer& installer, const WindowsOptions& options,
                                   const std::vector<std::string>& launcher_args,
                                   const std::optional<std::string>& system_root);

}  // namespace ortavine::updater
