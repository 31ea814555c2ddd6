// Trust in the build's extra root for the web views: the certificates of the build's own origins
// that the root vouches for are allowed for their hosts, and nothing else is.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gobject_ptr.hpp"

namespace ortavine::shell::gtk {

struct HostPort {
  std::string host;
  guint16 port = 443;
};

// The host and port of an https address; nothing for any other address.
std::optional<HostPort> https_host(const char* uri_text);

class CertificateTrust {
 public:
  // Reads the extra root (none when `ca_file` is empty) for the web views of `context`.
  CertificateTrust(WebKitWebContext* context, const std::string& ca_file);

  // Fetches each origin's certificate once and allows it when the extra root vouches for it, so the
  // first loads from those origins already succeed (main thread).
  void trust_origins(const std::vector<std::string>& origins);

  // Allows `certificate` for `host` when the extra root vouches for it (main thread).
  bool allow_if_vouched(GTlsCertificate* certificate, const std::string& host, guint16 port);

 private:
  WebKitWebContext* context_;
  GObjectPtr<GTlsCertificate> extra_ca_;
};

}  // namespace ortavine::shell::gtk
