/*
 * Gives the updater tests real files to work on: temporary folders, zip archives made with
 * libarchive, and keys and signatures made with the minisign program. Signing writes the bytes to
 * a file, runs a shell command built from quoted paths, then reads the signature file back and
 * encodes it in base64, the form the updater takes. Running the shell and quoting for it exist
 * twice, because under wine the build machine's shell has to be reached in another way. Failed
 * reads, writes and commands are thrown as exceptions, which a test has to catch if it wants a
 * message of its own.
 */
#include "test_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ortavine::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device random;
  for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("ortavine-test-" + std::to_string(random()));
    // `create_directory` gives false for a folder that already exists, so one in use is not taken
    // over and another number is tried, up to 16 times.
    if (fs::create_directory(candidate)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("no new temporary folder");
#else
  const char* base = std::getenv("TMPDIR");
  // TMPDIR counts only when it is an absolute path; a relative or empty one gives way to /tmp.
  std::string pattern =
      std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/ortavine-test-XXXXXX";
  // `mkdtemp` replaces the six X's in the buffer it is given, so afterwards `pattern` holds the
  // name of the folder it made.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // A destructor must not throw, so a folder that can't be removed is left behind without a word.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string base64(std::string_view bytes) {
  // Four symbols for each group of up to three bytes, plus room for the zero byte that
  // EVP_EncodeBlock adds but doesn't count. For 4 bytes that is 4 * (6 / 3) + 1 = 9, and `resize`
  // leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check for both steps, since writing to a file that did not open fails as well.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

namespace {

#ifdef _WIN32
// The Windows tests run under wine, which starts the build machine's programs by their Unix path;
// minisign and the shell are those of the build machine, so they are given Unix paths too.
using UnixPathFunction = char*(__cdecl*)(const wchar_t*);

UnixPathFunction wine_unix_path() {
  // Wine's kernel32 exports this function and that of Windows does not, so null means that the
  // tests are not running under wine.
  static const auto function = reinterpret_cast<UnixPathFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  return function;
}

std::string shell_quoted(const fs::path& path) {
  char* unix_path = wine_unix_path() != nullptr ? wine_unix_path()(path.c_str()) : nullptr;
  if (unix_path == nullptr) throw std::runtime_error("no Unix path for " + path.string());
  std::string text = "'" + std::string(unix_path) + "'";
  // Wine allocates the path on the process heap and leaves it to the caller to free.
  HeapFree(GetProcessHeap(), 0, unix_path);
  return text;
}

// Wine starts a Unix program but hands back no handle to wait on or read its status from, so the
// shell writes the status to a file last (renamed into place whole), and that file is awaited.
void run(const std::string& command) {
  if (wine_unix_path() == nullptr)
    throw std::runtime_error("these tests need wine to run minisign: " + command);
  static std::atomic<unsigned> runs = 0;
  // The process id keeps test programs that run side by side apart, and the counter the commands
  // within one of them.
  const fs::path status_file =
      fs::temp_directory_path() /
      ("ortavine-test-status-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++));
  const std::string status = shell_quoted(status_file);
  const std::string partial = shell_quoted(status_file.string() + ".partial");
  // The parentheses make one group of the command, so that `$?` is the status of the whole.
  const std::string script = "(" + command + "); echo $? >" + partial + " && mv " + partial + " " + status;
  std::wstring line = L"/bin/sh -c \"";
  for (const char c : script) {
    if (c == '"' || c == '\\') line += L'\\';
    line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  line += L'"';
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, which is why it gets the string's own buffer
  // and not a constant.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    throw std::runtime_error("could not start: " + command);
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  // A steady clock, so that a change of the system time neither cuts the wait short nor stretches
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(status_file)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no end seen of: " + command);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string code = read_file(status_file);
  fs::remove(status_file);
  // `echo` ends its output with a newline, so success is exactly `0` and that newline.
  if (code != "0\n") throw std::runtime_error("command failed (" + code + "): " + command);
}

#else
void run(const std::string& command) {
  // Not zero covers both a command that failed and a shell that could not be started, for which
  // `system` gives -1.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The path must not hold a single quote, which would end the quoting early.
std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }
#endif

}  // namespace

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key"), ""};
  // `-W` makes a key without a password, so that neither this command nor a later signing stops to
  // ask for one.
  run("minisign -G -W -p " + shell_quoted(key.public_file) + " -s " + shell_quoted(key.secret_file) +
      " >/dev/null");
  // The whole key file is encoded, its comment line included.
  key.pubkey = base64(read_file(key.public_file));
  return key;
}

std::string minisign_sign(const MinisignKey& key, const fs::path& file, bool legacy,
                          std::string_view trusted_comment) {
  const fs::path signature = file.string() + ".minisig";
  // Removes the result of an earlier signing of the same file, so that what is read below can only
  // come from this run.
  fs::remove(signature);
  // Quoted for the shell, tabs and all (under wine too: a Windows command line keeps them).
  if (trusted_comment.find('\'') != std::string_view::npos)
    throw std::runtime_error("a trusted comment with a single quote is not supported here");
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + shell_quoted(key.secret_file) + " -m " +
      shell_quoted(file) + " -x " + shell_quoted(signature) + " -t '" + std::string(trusted_comment) +
      "' >/dev/null");
  return base64(read_file(signature));
}

std::string minisign_sign_bytes(const MinisignKey& key, const fs::path& dir, std::string_view bytes,
                                bool legacy, std::string_view trusted_comment) {
  // The name is fixed, so each call replaces the bytes of the one before. The file stays in `dir`
  // afterwards, and tests read it from there.
  const fs::path file = dir / "release.bin";
  write_file(file, bytes);
  return minisign_sign(key, file, legacy, trusted_comment);
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // libarchive hands its output over in pieces; the callback appends each to `out` and returns the
  // number of bytes it took, which tells the library that all were written.
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* data, std::size_t size) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  // How a pair is written decides the type of its entry: a name ending in a slash is a folder, and
  // content starting with `->` is a link to what follows, so `->/etc` points to /etc. A regular
  // file therefore can't have content that starts that way. Names go in unchanged, `../` included.
  for (const auto& [name, content] : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    if (name.ends_with('/')) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
      archive_write_header(writer, entry);
    } else if (content.starts_with("->")) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_perm(entry, 0777);
      archive_entry_set_symlink(entry, content.substr(2).c_str());
      archive_write_header(writer, entry);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0755);
      // The header states the size, so it has to be set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      archive_write_header(writer, entry);
      archive_write_data(writer, content.data(), content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the archive's directory through the callback, so `out` is complete only after
  // this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

std::vector<std::string> list_tree(const fs::path& dir) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Relative to `dir` and with forward slashes on each platform, so that one expected list
    // serves them all.
    paths.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  // The iterator's order is unspecified; sorting makes two listings of the same tree equal.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace ortavine::test
