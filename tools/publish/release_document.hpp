// Publishing a launcher release: the minisign signature of the release file and the release
// document that the update endpoint serves, with one platform entry per platform key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ortavine::publish {

// The platform keys a release document lists unless told otherwise: the Windows product and the
// Linux build that is developed and tested beside it.
inline const std::vector<std::string> default_platforms = {"windows-x86_64", "linux-x86_64"};

struct ReleaseRequest {
  std::filesystem::path file;                 // the launcher release file (installer, package or ZIP)
  std::string version;                        // MAJOR.MINOR.PATCH[-pre][+build], leading "v"s allowed
  std::string notes;                          // release notes, shown to the user before installing
  std::filesystem::path secret_key;           // minisign secret key file
  std::optional<std::string> password;        // for an encrypted secret key
  std::optional<std::string> trusted_pubkey;  // the launcher's key: a .pub file's text or its base64
  std::string url_base;                       // where out_dir is served, e.g. https://host/releases
  std::filesystem::path out_dir;              // receives the file, its .sig and the document
  std::string document_name = "latest.json";
  std::vector<std::string> platforms = default_platforms;
  std::optional<std::string> pub_date;  // RFC 3339; now (UTC) when absent
};

struct ReleaseSummary {
  std::filesystem::path document;
  std::string url;
  std::string version;
};

// The version as the updater compares it (leading "v"s removed), or why it isn't one.
Result<std::string> release_version(std::string_view text);

// The signature's trusted comment: minisign's own form ("timestamp:<seconds>\tfile:<name>") with
// the release's version added, which the launcher checks against the version it is offered.
std::string signed_comment(std::string_view file_name, std::string_view version);

// Signs the file with `minisign`, checks the signature (against the trusted key too, when one is
// given), and writes the document. Nothing but the copy and its .sig is written before the
// signature has been checked; the document is written last.
Result<ReleaseSummary> publish_release(const ReleaseRequest& request);

}  // namespace ortavine::publish
