/*
 * Turns a release request into a signed copy of the release file and a JSON document that
 * announces it. Control runs straight down publish_release: checks on the request, output folder,
 * copy, signing by the minisign program, verification, then the document, with the first failure
 * returning an Error that carries its reason. The steps hand data on through files in the output
 * folder (the copy, its signature, a short-lived public key) rather than through shared state.
 * Verification has to stay between signing and writing the document, because the document is what
 * offers the file to updaters.
 */
#include "release_document.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <system_error>

#include "launcher/cache.hpp"
#include "platform/file_reader.hpp"
#include "platform/os_error.hpp"
#include "program.hpp"

namespace ortavine::publish {

namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& path) { return launcher::quoted_form(path.string()); }

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, so the
  // buffer needs no extra byte.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives nullopt for empty text, a length that is no multiple of 4, or characters outside the
// alphabet. Trailing whitespace is dropped first, so a key pasted with its line break still
// decodes.
std::optional<std::string> unbase64(std::string_view text) {
  std::string trimmed(text);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (trimmed.empty() || trimmed.size() % 4 != 0) return std::nullopt;
  std::string out(3 * trimmed.size() / 4, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(trimmed.data()),
                                static_cast<int>(trimmed.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the "=" signs are counted and cut off
  // here. "TQ==" decodes to n = 3 with padding 2, which leaves the single byte "M".
  std::size_t padding = 0;
  while (padding < 2 && trimmed[trimmed.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Small text files only (signatures, keys): read whole, with a bound.
Result<std::string> read_small_file(const fs::path& path) {
  auto reader = platform::FileReader::open(path);
  if (!reader) return Error(reader.error());
  std::string text;
  std::array<std::byte, 4096> buffer{};
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) return Error(got.error());
    if (*got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer.data()), *got);
    // Checked after each append, so exactly 65536 bytes still pass and memory stays within one
    // buffer of the bound.
    if (text.size() > 64 * 1024) return Error("the file is larger than a key or signature can be");
  }
  return text;
}

// Writes a hidden sibling file and renames it over the target, so a reader of path finds the old
// text or the new text, not half of one. The sibling sits in the same folder because a rename
// can't cross file systems, and the process id keeps parallel runs apart. The inner block closes
// the stream before the rename.
Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return Error(platform::last_os_error_text());
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return Error(platform::os_error_text(error));
  }
  return {};
}

// Unreserved characters stay; everything else in a file name is percent-encoded for its URL.
std::string url_component(std::string_view name) {
  std::string out;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : name) {
    // Through unsigned char, since isalnum is undefined for negative values and bytes above 0x7F
    // may be negative as char. Such bytes are encoded one at a time: 0xC3 gives hex[12] and
    // hex[3], so "%C3", and a space gives "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string utc_now_rfc3339() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &now);
#else
  ::gmtime_r(&now, &utc);
#endif
  // The result, such as 2024-05-01T12:00:00Z, takes 20 characters and a NUL, and it fits the date
  // pattern that publish_release applies.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Falls back to the exit status when no line of the error stream is left, so the caller has a
// reason to show in either case.
std::string minisign_failure(const ProgramOutcome& outcome) {
  // minisign writes its password prompt and progress notes to the same stream as its reasons;
  // only the reasons are kept, joined on one line.
  std::string text;
  std::istringstream lines(outcome.error_text);
  for (std::string line; std::getline(lines, line);) {
    while (line.starts_with("Password: ")) line.erase(0, 10);
    if (line.empty() || line.starts_with("Deriving a key")) continue;
    // Returns at once, dropping whatever was collected, because a missing password explains the
    // failure better than the program's own wording.
    if (line.find("get_password()") != std::string::npos) {
      return "the key is encrypted and no password was given (--password-file)";
    }
    if (!text.empty()) text += ' ';
    text += line;
  }
  if (text.empty()) text = "minisign ended with status " + std::to_string(outcome.exit_status);
  return text;
}

// Success means minisign accepted the signature for this file under this key. A failed start and a
// rejected signature both come back as an Error, told apart only by the text.
Result<void> verify(const fs::path& public_key, const fs::path& file, const fs::path& signature) {
  auto outcome = run_program(
      {"minisign", "-V", "-q", "-p", public_key.string(), "-m", file.string(), "-x", signature.string()}, "");
  if (!outcome) return Error("Failed to start minisign: " + outcome.error());
  if (outcome->exit_status != 0) return Error(minisign_failure(*outcome));
  return {};
}

}  // namespace

// For "app.zip" and "1.2.0" this gives "timestamp:1700000000", "file:app.zip" and "version:1.2.0"
// with tabs between them. The file name is not checked here, so the caller must keep tabs and line
// breaks out of it, as publish_release does.
std::string signed_comment(std::string_view file_name, std::string_view version) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return "timestamp:" + std::to_string(seconds.count()) + "\tfile:" + std::string(file_name) +
         "\tversion:" + std::string(version);
}

// "vv1.2.3" gives "1.2.3". The pattern refuses "1.02.3" and "1.0.0-01" for their leading zeros,
// but takes "1.0.0-0a", whose part is not a pure number, and "1.0.0+001", since build parts may
// start with zero. The error quotes the text as it was given.
Result<std::string> release_version(std::string_view text) {
  std::string version(text);
  while (!version.empty() && version.front() == 'v') version.erase(0, 1);
  static const std::regex semver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((-((0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*))*))?)"
      R"((\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
  if (!std::regex_match(version, semver)) {
    return Error("Refused version \"" + std::string(text) +
                 "\": the updater reads MAJOR.MINOR.PATCH, numbers without leading zeros, optionally with "
                 "-prerelease and +build parts");
  }
  return version;
}

Result<ReleaseSummary> publish_release(const ReleaseRequest& request) {
  // The checks on the request's own values come before any file is touched, so a refused request
  // leaves the output folder as it was.
  auto version = release_version(request.version);
  if (!version) return Error(version.error());
  if (!request.url_base.starts_with("https://") && !request.url_base.starts_with("http://")) {
    return Error("Refused URL base \"" + request.url_base + "\": it must be an absolute https:// address");
  }
  // An empty list would otherwise yield a document whose "platforms" object offers nothing to
  // anyone.
  if (request.platforms.empty()) return Error("Refused release: no platform key given");
  std::string pub_date = request.pub_date.value_or(utc_now_rfc3339());
  static const std::regex rfc3339(
      R"(^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$)");
  // The offset is required: "2024-05-01 12:00:00Z" passes, while the same time without "Z" or
  // "+02:00" is refused.
  if (!std::regex_match(pub_date, rfc3339)) {
    return Error("Refused publication date \"" + pub_date + "\": it must be an RFC 3339 date and time");
  }

  // The reader takes regular files only: a folder given by mistake fails here with the system's text.
  if (auto reader = platform::FileReader::open(request.file); !reader) {
    return Error("Failed to read release file " + describe(request.file) + ": " + reader.error());
  }
  // Opened only to fail early, before a folder is created or a file copied; minisign reads the key
  // itself later from its path.
  if (auto key = platform::FileReader::open(request.secret_key); !key) {
    return Error("Failed to read secret key " + describe(request.secret_key) + ": " + key.error());
  }

  std::error_code error;
  fs::create_directories(request.out_dir, error);
  if (error) {
    return Error("Failed to create output folder " + describe(request.out_dir) + ": " +
                 platform::os_error_text(error));
  }
  const std::string name = request.file.filename().string();
  // The name goes into the signature's trusted comment, whose fields a tab separates and whose
  // line a line break would end.
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Error("Refused release file " + describe(request.file) +
                 ": its name holds a control character, which the signature's trusted comment can't carry");
  }
  const fs::path published = request.out_dir / name;
  const fs::path signature = request.out_dir / (name + ".sig");
  // When the release file already lies in the output folder, source and target are the same file
  // and copy_file would report an error, so the copy is skipped. Otherwise an older copy is
  // overwritten.
  if (!fs::exists(published, error) || !fs::equivalent(request.file, published, error)) {
    fs::copy_file(request.file, published, fs::copy_options::overwrite_existing, error);
    if (error)
      return Error("Failed to copy release file to " + describe(published) + ": " +
                   platform::os_error_text(error));
  }

  // Goes to minisign's standard input, where the line break ends the password. The same text
  // serves the signing run and the later run that derives the public key.
  const std::string password = request.password ? *request.password + "\n" : "";
  auto signed_outcome =
      run_program({"minisign", "-S", "-s", request.secret_key.string(), "-m", published.string(), "-x",
                   signature.string(), "-t", signed_comment(name, *version)},
                  password);
  if (!signed_outcome) return Error("Failed to start minisign: " + signed_outcome.error());
  if (signed_outcome->exit_status != 0) {
    // A signature left from an earlier run would not belong to the file just copied, so none stays
    // after a failed signing.
    fs::remove(signature, error);
    return Error("Failed to sign with " + describe(request.secret_key) + ": " +
                 minisign_failure(*signed_outcome));
  }

  // The signature is checked before anything announces it: against the key the launcher was built
  // with when it is given, else against the public half of the key pair it came from.
  const fs::path check_key = request.out_dir / (".check-" + std::to_string(::getpid()) + ".pub");
  if (request.trusted_pubkey) {
    std::string key_text = *request.trusted_pubkey;
    // A key file's text starts with this comment line and is used as it is. Anything else must be
    // base64 that decodes to such text, and it is refused before the check key file is written.
    if (!key_text.starts_with("untrusted comment:")) {
      auto decoded = unbase64(key_text);
      if (!decoded || !decoded->starts_with("untrusted comment:")) {
        return Error("Refused the launcher's key: it is neither a minisign public key file nor its base64");
      }
      key_text = *decoded;
    }
    if (auto written = write_file_atomically(check_key, key_text); !written) {
      return Error("Failed to write " + describe(check_key) + ": " + written.error());
    }
  } else {
    // With -R minisign rebuilds the public key file from the secret key, which is why an encrypted
    // key needs the password again.
    auto derived = run_program(
        {"minisign", "-R", "-s", request.secret_key.string(), "-p", check_key.string()}, password);
    if (!derived || derived->exit_status != 0) {
      fs::remove(check_key, error);
      return Error("Failed to read the public key of " + describe(request.secret_key) + ": " +
                   (derived ? minisign_failure(*derived) : derived.error()));
    }
  }
  auto checked = verify(check_key, published, signature);
  // Removed before the result is looked at, so neither outcome leaves the temporary key in the
  // folder that gets served.
  fs::remove(check_key, error);
  if (!checked) {
    if (request.trusted_pubkey) {
      return Error("The launcher's key does not accept this signature (" + checked.error() +
                   "): sign with the secret key that belongs to the launcher's public key");
    }
    return Error("Failed to verify the new signature: " + checked.error());
  }

  auto signature_text = read_small_file(signature);
  if (!signature_text) return Error("Failed to read " + describe(signature) + ": " + signature_text.error());

  std::string url = request.url_base;
  if (!url.ends_with('/')) url += '/';
  url += url_component(name);

  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  // The whole signature file is encoded, comment lines included, and every platform entry carries
  // the same text and URL.
  const std::string encoded_signature = base64(*signature_text);
  // Assigning by key means a platform named twice still gets one entry, and the ordered type keeps
  // the entries in the order requested.
  for (const auto& key : request.platforms) platforms[key] = {{"signature", encoded_signature}, {"url", url}};
  const nlohmann::ordered_json document = {
      {"version", *version}, {"notes", request.notes}, {"pub_date", pub_date}, {"platforms", platforms}};
  const fs::path document_path = request.out_dir / request.document_name;
  std::string text;
  // dump throws when a string is not valid UTF-8. Building the text before the file is opened
  // means such a failure leaves an existing document unchanged.
  try {
    text = document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& problem) {
    return Error(std::string("Refused release notes: ") + problem.what());
  }
  if (auto written = write_file_atomically(document_path, text); !written) {
    return Error("Failed to write " + describe(document_path) + ": " + written.error());
  }
  return ReleaseSummary{document_path, url, *version};
}

}  // namespace ortavine::publish
