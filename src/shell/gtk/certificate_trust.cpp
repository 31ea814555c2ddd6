#include "shell/gtk/certificate_trust.hpp"

#include <cstdio>
#include <set>

namespace ortavine::shell::gtk {

std::optional<HostPort> https_host(const char* uri_text) {
  if (!uri_text) return std::nullopt;
  GUri* uri = g_uri_parse(uri_text, G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  std::optional<HostPort> result;
  if (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 && g_uri_get_host(uri)) {
    int port = g_uri_get_port(uri);
    result = HostPort{g_uri_get_host(uri), static_cast<guint16>(port > 0 ? port : 443)};
  }
  g_uri_unref(uri);
  return result;
}

CertificateTrust::CertificateTrust(WebKitWebContext* context, const std::string& ca_file)
    : context_(context) {
  if (ca_file.empty()) return;
  GError* raw_error = nullptr;
  extra_ca_.reset(g_tls_certificate_new_from_file(ca_file.c_str(), &raw_error));
  if (!extra_ca_) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "Could not read the extra root %s: %s\n", ca_file.c_str(),
                 error ? error->message : "unknown error");
  }
}

bool CertificateTrust::allow_if_vouched(GTlsCertificate* certificate, const std::string& host, guint16 port) {
  if (!extra_ca_ || !certificate) return false;
  GObjectPtr<GSocketConnectable> identity(g_network_address_new(host.c_str(), port));
  if (g_tls_certificate_verify(certificate, identity.get(), extra_ca_.get()) != 0) return false;
  webkit_web_context_allow_tls_certificate_for_host(context_, certificate, host.c_str());
  return true;
}

void CertificateTrust::trust_origins(const std::vector<std::string>& origins) {
  if (!extra_ca_) return;
  // The web view's network process trusts only the system's roots and takes no extra one. So the
  // certificates of the build's own origins are fetched once here, checked against the extra
  // root, and allowed for their hosts; anything the root doesn't vouch for stays refused.
  std::set<std::string> seen;
  for (const auto& origin : origins) {
    auto where = https_host(origin.c_str());
    if (!where || !seen.insert(where->host + ":" + std::to_string(where->port)).second) continue;
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_timeout(client.get(), 2);
    GError* connect_error = nullptr;
    GObjectPtr<GSocketConnection> plain(g_socket_client_connect_to_host(
        client.get(), where->host.c_str(), where->port, nullptr, &connect_error));
    GErrorPtr connect_failure(connect_error);
    if (!plain) continue;  // not running yet: the first failing load will be checked instead
    GObjectPtr<GSocketConnectable> identity(g_network_address_new(where->host.c_str(), where->port));
    GError* tls_error = nullptr;
    GObjectPtr<GIOStream> tls(
        g_tls_client_connection_new(G_IO_STREAM(plain.get()), identity.get(), &tls_error));
    GErrorPtr tls_failure(tls_error);
    if (!tls) continue;
    GTlsCertificate* seen_certificate = nullptr;
    g_signal_connect(
        tls.get(), "accept-certificate",
        G_CALLBACK(+[](GTlsConnection*, GTlsCertificate* peer, GTlsCertificateFlags, gpointer out) {
          *static_cast<GTlsCertificate**>(out) = G_TLS_CERTIFICATE(g_object_ref(peer));
          return FALSE;  // the handshake itself is never trusted; the check below is
        }),
        &seen_certificate);
    GError* handshake_error = nullptr;
    g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, &handshake_error);
    GErrorPtr handshake_failure(handshake_error);
    GObjectPtr<GTlsCertificate> peer(seen_certificate);
    if (peer) allow_if_vouched(peer.get(), where->host, where->port);
  }
}

}  // namespace ortavine::shell::gtk
