// ortavine_publish: prepares what a static HTTPS host serves to the launcher: the game's update
// manifest with its files, and signed launcher release documents.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "game_manifest.hpp"
#include "platform/process.hpp"
#include "release_document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ortavine;

// The text is a raw string: quotes and backslashes stand as they are, but a closing parenthesis
// directly followed by a double quote would end it. The options listed here must be kept in step
// with the lists that run_manifest and run_release pass to parse.
constexpr const char* help_text =
    R"(ortavine_publish: publish game content and launcher releases for the Ortavine launcher.

Usage:
  ortavine_publish manifest --version VERSION [--out DIR] GAME_DIR
  ortavine_publish release --version VERSION --key SECRET_KEY --url-base URL
                           (--notes TEXT | --notes-file FILE) [options] RELEASE_FILE
  ortavine_publish --help

manifest
  Copies every regular file under GAME_DIR to DIR/files/ (replacing what was there) and writes
  DIR/manifest.json: {"version": VERSION, "files": [{"path", "hash", "size"}, ...]}, paths relative
  to GAME_DIR with "/" between folders, sorted by path, "hash" the SHA-256 of the file in lowercase
  hex, "size" its length in bytes. DIR (default: the current folder) is what the content server
  serves at its root: /manifest.json and /files/<path>. Every file of 1 MiB or more also gets a
  chunk index, DIR/chunks/<hash>, from which a launcher that has an older version of the file
  fetches only the parts that changed. manifest.json is written last.
  The run stops before writing anything if GAME_DIR holds a link or a special file, or a name the
  launcher refuses or that would reach another file on Windows or in a URL: "..", ":", "\", "?",
  "#", "%", control characters, < > " | *, a trailing dot or space, reserved device names (CON,
  NUL, COM1, ...), names that differ only in letter case, names that are not UTF-8.
  Empty folders are not published. VERSION is any non-empty text; the launcher shows it after "v".

release
  Copies RELEASE_FILE into DIR (default: the current folder), signs it with minisign (Debian's
  `minisign` program must be on PATH) into DIR/<name>.sig with the trusted comment
  "timestamp:<seconds><TAB>file:<name><TAB>version:<VERSION>", checks the signature, and writes the
  release document DIR/latest.json that the update endpoint /updater/{target}/{version} serves:
    {"version", "notes", "pub_date", "platforms": {KEY: {"signature", "url"}, ...}}
  "signature" is the base64 of the .sig file and "url" is URL/<name>. The launcher offers the
  release when VERSION is above its own, downloads it, checks the signature with its key and the
  signed version against the offered one (so an old release can't be offered as a new version),
  and starts it as an installer (.exe, .msi, or a ZIP archive holding one).
  --version VERSION       MAJOR.MINOR.PATCH[-prerelease][+build]; leading "v"s are dropped
  --notes TEXT            release notes shown to the user before the update
  --notes-file FILE       the same, read from a file
  --key FILE              minisign secret key (made with: minisign -G -p KEY.pub -s KEY)
  --password-file FILE    the key's password, for an encrypted key (first line of FILE)
  --launcher-key KEY      the public key the launcher was built with (a minisign .pub file, or its
                          base64 text as in ORTAVINE_UPDATER_PUBKEY); the run fails unless the new
                          signature verifies with it
  --url-base URL          the https:// address at which DIR is served
  --platform KEY          a platform key of the document, repeatable
                          (default: windows-x86_64 and linux-x86_64)
  --pub-date DATE         RFC 3339 publication date (default: now, UTC)
  --document NAME         the document's file name in DIR (default: latest.json)
  --out DIR               the output folder

To withdraw a release, remove DIR/latest.json: the endpoint then answers 204 (no update).
Exit status: 0 on success, 1 on a failure (the reason is written to the error stream), 2 on a
usage error.
)";

// A command line split up by parse. Each option name, with its leading "--", maps to its values in
// the order given, and an option that was not given has no entry at all.
struct Arguments {
  std::map<std::string, std::vector<std::string>> options;
  std::vector<std::string> positional;
};

// Reads the arguments from index `first` on, accepting "--name value" and "--name=value" for the
// names in `known`. Every option takes a value. On a usage error it has already printed the
// reason, so callers just return 2.
std::optional<Arguments> parse(int argc, char** argv, int first, const std::vector<std::string>& known) {
  Arguments parsed;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Only "--" marks an option: "-x" counts as positional, and options and positional arguments
    // may be mixed in any order.
    if (arg.starts_with("--")) {
      std::string value;
      bool inline_value = false;
      // Splits at the first "=", so "--notes=a=b" gives "--notes" and "a=b". The value is taken
      // before `arg` is cut, because the cut removes it.
      if (const auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inline_value = true;
      }
      if (std::find(known.begin(), known.end(), arg) == known.end()) {
        std::cerr << "ortavine_publish: unknown option " << arg << " (see --help)\n";
        return std::nullopt;
      }
      // The flag, not an empty value, decides whether to read on: "--notes=" is a complete option
      // with empty text and must not swallow the next argument.
      if (!inline_value) {
        if (i + 1 >= argc) {
          std::cerr << "ortavine_publish: " << arg << " needs a value (see --help)\n";
          return std::nullopt;
        }
        // Steps past the value so the loop doesn't read it again. It is taken as it stands, even
        // when it begins with "--".
        value = argv[++i];
      }
      parsed.options[arg].push_back(value);
    } else {
      parsed.positional.push_back(arg);
    }
  }
  return parsed;
}

// For options meant to be given once: a repeated one counts with its last value. back() is valid
// because parse creates an entry only to add a value to it.
std::optional<std::string> single(const Arguments& args, const std::string& name) {
  const auto found = args.options.find(name);
  if (found == args.options.end()) return std::nullopt;
  return found->second.back();
}

std::optional<std::string> read_text_file(const fs::path& path) {
#ifdef _WIN32
  // A path holds wide characters on Windows, so it needs the wide open function. "rb" on both
  // platforms keeps line breaks as they are in the file.
  std::FILE* file = ::_wfopen(path.c_str(), L"rb");
#else
  std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (1 << 20))
    text.append(buffer, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before the file is closed.
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) return std::nullopt;
  return text;
}

// Returns the exit status for a usage error, so that a caller can print and leave in one
// statement.
int usage(const std::string& text) {
  std::cerr << "ortavine_publish: " << text << " (see --help)\n";
  return 2;
}

// Checks the arguments, then leaves all the work to publish_manifest. A bad command line ends with
// 2, a failed run with 1.
int run_manifest(int argc, char** argv) {
  // Index 2 skips the program name and the command.
  auto args = parse(argc, argv, 2, {"--version", "--out"});
  if (!args) return 2;
  const auto version = single(*args, "--version");
  // An empty VERSION, as from "--version=", is refused just like a missing one.
  if (!version || version->empty()) return usage("manifest needs --version VERSION");
  if (args->positional.size() != 1) return usage("manifest needs exactly one GAME_DIR");
  const fs::path out = single(*args, "--out").value_or(".");
  auto summary = publish::publish_manifest(args->positional[0], *version, out);
  if (!summary) {
    std::cerr << "ortavine_publish: " << summary.error() << "\n";
    return 1;
  }
  std::cout << "Published version " << *version << ": " << summary->files << " files, " << summary->bytes
            << " bytes, in " << (out / "manifest.json").string() << " and " << (out / "files").string()
            << "; " << summary->indexes << " chunk indexes in " << (out / "chunks").string() << "\n";
  return 0;
}

// Fills a ReleaseRequest from the options and hands it to publish_release. All usage checks come
// before the first file is read, so exit status 2 means that no file given on the command line was
// opened.
int run_release(int argc, char** argv) {
  auto args = parse(argc, argv, 2,
                    {"--version", "--notes", "--notes-file", "--key", "--password-file", "--launcher-key",
                     "--url-base", "--platform", "--pub-date", "--document", "--out"});
  if (!args) return 2;
  publish::ReleaseRequest request;
  if (args->positional.size() != 1) return usage("release needs exactly one RELEASE_FILE");
  request.file = args->positional[0];
  auto version = single(*args, "--version");
  auto key = single(*args, "--key");
  auto url = single(*args, "--url-base");
  if (!version) return usage("release needs --version VERSION");
  if (!key) return usage("release needs --key SECRET_KEY");
  if (!url) return usage("release needs --url-base URL");
  request.version = *version;
  request.secret_key = *key;
  request.url_base = *url;
  const auto notes = single(*args, "--notes");
  const auto notes_file = single(*args, "--notes-file");
  // The two are equal when both are given or neither is, and both cases are refused. What counts
  // is presence: an empty --notes text is accepted.
  if (notes.has_value() == notes_file.has_value())
    return usage("release needs one of --notes and --notes-file");
  if (notes) {
    request.notes = *notes;
  } else {
    auto text = read_text_file(*notes_file);
    if (!text) {
      std::cerr << "ortavine_publish: Failed to read notes file " << *notes_file << "\n";
      return 1;
    }
    request.notes = *text;
  }
  if (auto file = single(*args, "--password-file")) {
    auto text = read_text_file(*file);
    if (!text) {
      std::cerr << "ortavine_publish: Failed to read password file " << *file << "\n";
      return 1;
    }
    // Without a line break find returns npos, and substr then takes the whole text; "abc\nxyz"
    // gives "abc".
    request.password = text->substr(0, text->find('\n'));
  }
  if (auto launcher_key = single(*args, "--launcher-key")) {
    // The option takes a file or the key text itself: if a regular file has that name its contents
    // are used, otherwise the value is passed on as the key.
    if (fs::is_regular_file(*launcher_key)) {
      auto text = read_text_file(*launcher_key);
      if (!text) {
        std::cerr << "ortavine_publish: Failed to read launcher key " << *launcher_key << "\n";
        return 1;
      }
      request.trusted_pubkey = *text;
    } else {
      request.trusted_pubkey = *launcher_key;
    }
  }
  // The option may be repeated, so the whole list is taken rather than single's last value. It
  // replaces the default platforms instead of adding to them: one --platform publishes for that
  // platform alone.
  if (auto platforms = args->options.find("--platform"); platforms != args->options.end()) {
    request.platforms = platforms->second;
  }
  request.pub_date = single(*args, "--pub-date");
  // Assigned only when given, so that the request's own default name stays otherwise.
  if (auto document = single(*args, "--document")) request.document_name = *document;
  request.out_dir = single(*args, "--out").value_or(".");

  auto summary = publish::publish_release(request);
  if (!summary) {
    std::cerr << "ortavine_publish: " << summary.error() << "\n";
    return 1;
  }
  std::cout << "Published launcher release " << summary->version << " at " << summary->url << "; document "
            << summary->document.string() << "\n";
  return 0;
}

}  // namespace

// Picks the command and returns its exit status. Both commands receive the full argument array and
// skip the first two entries themselves.
int main(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime's argv is in the ANSI code page; the arguments as the system holds them, in UTF-8.
  std::vector<std::string> utf8 = ortavine::platform::process_arguments();
  // The program name goes in front so that the indexes used below, 1 for the command and 2 for the
  // first option, hold on Windows too.
  utf8.insert(utf8.begin(), argc > 0 ? argv[0] : "ortavine_publish");
  std::vector<char*> utf8_argv;
  // These pointers lead into the strings of `utf8`, so that vector must not change after this
  // loop. Both vectors are declared at function level and therefore outlive the commands that read
  // argv.
  for (auto& argument : utf8) utf8_argv.push_back(argument.data());
  // Ends the array with a null pointer, as a C argv does; argc is taken from `utf8` and so doesn't
  // count it.
  utf8_argv.push_back(nullptr);
  argc = static_cast<int>(utf8.size());
  argv = utf8_argv.data();
#endif
  if (argc < 2) return usage("name a command: manifest or release");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << help_text;
    return 0;
  }
  // Looks for a help request before anything is parsed, so "release --help" prints the text and
  // succeeds although required options are missing.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << help_text;
      return 0;
    }
  }
  if (command == "manifest") return run_manifest(argc, argv);
  if (command == "release") return run_release(argc, argv);
  return usage("unknown command " + command);
}
