// Trust in the build's extra root for the web views (development and test builds): a server
// certificate the engine refused is allowed only when the extra root vouches for it and for the
// request's host. Release builds have no extra root, and every refusal stands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview2/com.hpp"

namespace ortavine::shell::webview2 {

// The host of an https address ("127.0.0.1", "example.org"; an IPv6 host without its brackets);
// nothing for any other address.
std::optional<std::string> https_host(std::string_view uri);

class CertificateTrust {
 public:
  // Reads the extra root (none when `ca_file` is empty).
  explicit CertificateTrust(const std::string& ca_file);
  ~CertificateTrust();

  bool has_extra_root() const;

  // Whether the extra root vouches for `certificate` (with the issuers the server sent) as the
  // certificate of `host`.
  bool vouches_for(ICoreWebView2Certificate* certificate, const std::string& host) const;

 private:
  struct Roots;
  std::unique_ptr<Roots> roots_;
};

}  // namespace ortavine::shell::webview2
