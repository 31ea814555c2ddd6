/*
 * Turns the bytes of a release into an installer on disk and builds the command line that starts
 * it. prepare_installer tells the kind from the leading bytes, makes a fresh folder and fills it
 * with the bytes themselves or with the unpacked archive, from which one .exe or .msi is picked.
 * The result goes to installer_command, which quotes launcher arguments by one set of rules for
 * programs and another for packages. Failures travel up as Result errors, and prepare_installer
 * alone removes the folder, so the helpers it calls may leave partial files behind.
 */
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>

#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace ortavine::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 8> compound_file = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Frees the reader on every return path, closing the archive first if it is still open.
struct ArchiveReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteDeleter>;

// libarchive returns null when no error text is set, and a std::string must not be built from
// null. The text belongs to the handle, so it is copied while the handle still lives.
std::string archive_text(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "the archive could not be read";
}

// The writer says only "Write failed" and the like; when the system refused, its own words (a full
// disk, a quota, a read-only folder) tell the player what to do about it.
std::string writer_text(archive* writer) {
  const int code = archive_errno(writer);
  // A positive code is an errno value; zero or a negative one has no system text, so the library's
  // wording is used.
  return code > 0 ? platform::os_error_text(code) : archive_text(writer);
}

// Only the ZIP format is enabled. libarchive reads the caller's memory without copying it, so the
// bytes must outlive the reader. A reader only moves forward, which is why extract_zip opens a
// second one to unpack.
Result<ArchiveReader> open_zip(std::span<const std::uint8_t> bytes) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return Error(std::string("the archive reader could not be created"));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Error(archive_text(reader.get()));
  }
  return reader;
}

// A name that stays inside the folder: relative, without "..", on either kind of separator.
bool is_contained(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  std::size_t start = 0;
  // Compares whole parts between separators: "a/../b" splits into "a", ".." and "b" and is
  // refused, while "a..b" is one part and passes. The <= lets a name ending in a separator yield a
  // last, empty part.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
#ifdef _WIN32
  std::FILE* file = _wfopen(path.c_str(), L"wb");
#else
  std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
  // The C runtime reports through errno, on Windows too.
  if (file == nullptr) return Error(platform::errno_error_text(errno));
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Kept now because fclose may overwrite errno.
  const int write_error = errno;
  // fclose flushes what is still buffered, so a full disk may show up only here. It stands first
  // in the condition so that the file is closed after a failed write too.
  if (std::fclose(file) != 0 || !written)
    return Error(platform::errno_error_text(written ? errno : write_error));
  return {};
}

}  // namespace

std::optional<ReleaseKind> detect_kind(std::span<const std::uint8_t> b) {
  // Each size test comes before the bytes it guards, so empty or short input falls through to
  // nullopt.
  if (b.size() >= 4 && b[0] == 0x50 && b[1] == 0x4B &&
      ((b[2] == 0x03 && b[3] == 0x04) || (b[2] == 0x05 && b[3] == 0x06) || (b[2] == 0x07 && b[3] == 0x08))) {
    return ReleaseKind::Zip;
  }
  // The header 50 4B 03 04 is also accepted behind the four bytes 50 4B 30 30, which takes eight
  // bytes to tell.
  if (b.size() >= 8 && b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x30 && b[3] == 0x30 && b[4] == 0x50 &&
      b[5] == 0x4B && b[6] == 0x03 && b[7] == 0x04) {
    return ReleaseKind::Zip;
  }
  if (b.size() >= 2 && b[0] == 0x4D && b[1] == 0x5A) return ReleaseKind::Executable;
  if (b.size() >= 8 && std::equal(compound_file.begin(), compound_file.end(), b.begin())) {
    return ReleaseKind::Package;
  }
  return std::nullopt;
}

// For example "app", "1.2.0" and Package give "app-1.2.0-installer.msi". Any other kind gets
// ".exe", so callers deal with Zip before they come here.
std::string installer_file_name(std::string_view product, std::string_view version, ReleaseKind kind) {
  return std::string(product) + "-" + std::string(version) + "-installer" +
         (kind == ReleaseKind::Package ? ".msi" : ".exe");
}

Result<fs::path> create_update_folder(const fs::path& temp, std::string_view product,
                                      std::string_view version) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // Both bounds are inclusive, hence size() - 1. Six draws from 62 characters give about 57
  // billion names.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  const std::string prefix = std::string(product) + "-" + std::string(version) + "-updater-";
  std::error_code error;
  // A name that is taken already is never reused: the folder must be new, or another user could
  // have prepared what we are about to run.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += alphabet[pick(device)];
    const fs::path folder = temp / name;
    // True means this very call made the folder. False without an error means a folder of that
    // name exists, so another name is drawn; a real error, such as a missing temp folder, ends the
    // search at once.
    if (fs::create_directory(folder, error)) return folder;
    if (error) return Error(platform::os_error_text(error));
  }
  return Error(platform::os_error_text(std::make_error_code(std::errc::file_exists)));
}

Result<void> extract_zip(std::span<const std::uint8_t> bytes, const fs::path& folder) {
  // First every name is checked, so a refused archive leaves nothing behind.
  {
    auto reader = open_zip(bytes);
    if (!reader) return Error(reader.error());
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) return Error(std::string("an archive entry has no name"));
      if (!is_contained(name))
        return Error("the archive entry `" + std::string(name) + "` lies outside the folder");
      // A hard link can carry an ordinary file type, so it is asked for separately.
      if (archive_entry_filetype(entry) == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
        return Error("the archive entry `" + std::string(name) + "` is a link");
      }
      const auto type = archive_entry_filetype(entry);
      if (type != AE_IFREG && type != AE_IFDIR) {
        return Error("the archive entry `" + std::string(name) + "` is not a file or folder");
      }
    }
    // The loop stops at any status but ARCHIVE_OK, warnings included. Only a clean end of the
    // archive lets the extraction go on.
    if (status != ARCHIVE_EOF) return Error(archive_text(reader->get()));
  }

  // Links in the folder's own path are the system's business, not the archive's: resolve them so the
  // writer's link check looks only at what the archive adds.
  std::error_code error;
  const fs::path base = fs::canonical(folder, error);
  if (error) return Error(platform::os_error_text(error));
  // The first reader is used up, so the same bytes are opened again; the names checked above are
  // therefore the names unpacked below.
  auto reader = open_zip(bytes);
  if (!reader) return Error(reader.error());
  ArchiveWriter writer(archive_write_disk_new());
  if (!writer) return Error(std::string("the archive writer could not be created"));
  // NO_OVERWRITE keeps an entry from replacing a file that an earlier one put there. The library's
  // option against absolute paths can't be added, since every target below starts with the
  // absolute base.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_NO_OVERWRITE);
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
    // Joining an absolute path with / would discard base; relative_path() drops any root, so the
    // target stays below it.
    const fs::path target = base / fs::path(archive_entry_pathname(entry)).relative_path();
    archive_entry_set_pathname(entry, target.string().c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return Error(writer_text(writer.get()));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int data_status = ARCHIVE_OK;
    while ((data_status = archive_read_data_block(reader->get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // The offset goes along with each block, since the reader may leave gaps between blocks.
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return Error(writer_text(writer.get()));
      }
    }
    // Anything but the end of the entry's data means that it is cut off or damaged.
    if (data_status != ARCHIVE_EOF) return Error(archive_text(reader->get()));
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return Error(writer_text(writer.get()));
  }
  if (status != ARCHIVE_EOF) return Error(archive_text(reader->get()));
  // Closing does the work the writer put off, such as setting folder times. Left to the deleter,
  // its errors would be lost.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Error(writer_text(writer.get()));
  return {};
}

std::string program_argument(std::string_view raw) {
  const std::string argument = platform::lossy_utf8(raw);
  // Without quotes an empty argument would vanish and a blank would split one in two. A slash
  // calls for them as well, so /x is passed as "/x".
  const bool enclose = argument.empty() || argument.find_first_of(" \t/") != std::string::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes count as escapes only before a double quote, so each is doubled there and one
      // more escapes the quote itself: \" becomes \\\". Elsewhere they stay as they are, and
      // C:\dir is unchanged.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, trailing backslashes would otherwise escape it.
  out.append(enclose ? 2 * backslashes : backslashes, '\\');
  if (enclose) out += '"';
  return out;
}

std::string package_argument(std::string_view raw) {
  const std::string argument = platform::lossy_utf8(raw);
  // msiexec halves the four quotes to two, which the launcher's parser reads as one empty
  // argument.
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string::npos) return argument;
  // msiexec turns each pair of double quotes inside the property into one, and the launcher's own
  // parser then reads the result: there a run of backslashes before a double quote (a quoted one or
  // the closing one) is halved, so such runs are doubled here. Without that, C:\My Files\ would
  // come back as C:\My Files" and swallow the arguments after it.
  std::string escaped;
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    escaped.append(c == '"' ? 2 * backslashes : backslashes, '\\');
    backslashes = 0;
    if (c == '"') {
      // Four quotes become two after msiexec, and two inside a quoted argument stand for one. So a
      // "b" is passed as ""a """"b"""""", arrives as "a ""b""" and is read as a "b" again.
      escaped += "\"\"\"\"";
    } else {
      escaped += c;
    }
  }
  escaped.append(2 * backslashes, '\\');
  // For an option with a value only the part after the first "=" is quoted: -dir=C:\My Files
  // becomes -dir=""C:\My Files"".
  if (const auto equals = escaped.find('='); escaped.starts_with('-') && equals != std::string::npos) {
    return escaped.substr(0, equals + 1) + "\"\"" + escaped.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

namespace {

Result<Installer> fill_update_folder(std::span<const std::uint8_t> bytes, ReleaseKind kind,
                                     const fs::path& folder, std::string_view product,
                                     std::string_view version) {
  if (kind != ReleaseKind::Zip) {
    const fs::path path = folder / installer_file_name(product, version, kind);
    if (auto written = write_file(path, bytes); !written) return Error(written.error());
#ifndef _WIN32
    // Where programs are not recognised by their extension, the installer must be marked runnable.
    std::error_code error;
    fs::permissions(path, fs::perms::owner_exec, fs::perm_options::add, error);
    if (error) return Error(platform::os_error_text(error));
#endif
    return Installer{kind, path};
  }

  if (auto extracted = extract_zip(bytes, folder); !extracted) return Error(extracted.error());
  std::error_code error;
  // The folder is new and holds just the archive's entries, so listing it finds the installer.
  // Subfolders are not entered.
  fs::directory_iterator listing(folder, error);
  if (error) return Error(platform::os_error_text(error));
  for (const auto& entry : listing) {
    const auto extension = entry.path().extension();
    // The kind changes from Zip to that of the file found; installer_command relies on this, as it
    // treats everything but Executable as a package.
    if (extension == ".exe") return Installer{ReleaseKind::Executable, entry.path()};
    if (extension == ".msi") return Installer{ReleaseKind::Package, entry.path()};
  }
  return Error(std::string("binary for the current target not found in the archive"));
}

}  // namespace

Result<Installer> prepare_installer(std::span<const std::uint8_t> bytes, const fs::path& temp,
                                    std::string_view product, std::string_view version) {
  // Decided before anything touches the disk, so unknown bytes leave no folder behind.
  const auto kind = detect_kind(bytes);
  if (!kind) return Error(std::string("invalid updater binary format"));
  auto folder = create_update_folder(temp, product, version);
  if (!folder) return Error(folder.error());
  auto prepared = fill_update_folder(bytes, *kind, *folder, product, version);
  if (!prepared) {
    // Half an update is of no use to anyone and may be large: nothing of a failed attempt stays.
    std::error_code ignored;
    // A failed removal is ignored so that the caller gets the error that stopped the preparation.
    fs::remove_all(*folder, ignored);
  }
  return prepared;
}

InstallerCommand installer_command(const Installer& installer, const WindowsOptions& options,
                                   const std::vector<std::string>& launcher_args,
                                   const std::optional<std::string>& system_root) {
  std::vector<std::string> args;
  InstallerCommand command;
  if (installer.kind == ReleaseKind::Executable) {
    command.program = installer.path;
    if (options.install_mode == InstallMode::Quiet) args.insert(args.end(), {"/S", "/R"});
    if (options.install_mode == InstallMode::Passive) args.insert(args.end(), {"/P", "/R"});
    // Quiet mode with the launcher arguments --tab and "a b" gives: /S /R /UPDATE /ARGS --tab "a
    // b". The configured installer arguments come after those of the launcher.
    args.insert(args.end(), {"/UPDATE", "/ARGS"});
    for (const auto& argument : launcher_args) args.push_back(program_argument(argument));
    args.insert(args.end(), options.installer_args.begin(), options.installer_args.end());
  } else {
    // With SYSTEMROOT known the full path is given, so no search decides which msiexec.exe runs.
    command.program =
        system_root ? fs::path(*system_root + "\\System32\\msiexec.exe") : fs::path("msiexec.exe");
    args.push_back("/i");
    args.push_back("\"" + installer.path.string() + "\"");
    args.push_back(options.install_mode == InstallMode::BasicUi ? "/qb+"
                   : options.install_mode == InstallMode::Quiet ? "/quiet"
                                                                : "/passive");
    args.push_back("/promptrestart");
    args.insert(args.end(), options.installer_args.begin(), options.installer_args.end());
    args.push_back("AUTOLAUNCHAPP=True");
    std::string property;
    for (const auto& argument : launcher_args) {
      // An empty property reliably means the first argument, because package_argument returns at
      // least the four quotes even for empty text.
      if (!property.empty()) property += ' ';
      property += package_argument(argument);
    }
    // These outer quotes are why package_argument doubles its own: --x and "a b" give
    // LAUNCHAPPARGS="--x ""a b""".
    args.push_back("LAUNCHAPPARGS=\"" + property + "\"");
  }
  // Nothing is quoted at this stage: each piece must already be in its final form, and the
  // configured installer arguments go in exactly as given.
  for (const auto& argument : args) {
    if (!command.parameters.empty()) command.parameters += ' ';
    command.parameters += argument;
  }
  return command;
}

}  // namespace ortavine::updater
