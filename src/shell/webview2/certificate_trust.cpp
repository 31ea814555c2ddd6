// OpenSSL before the Windows headers, whose wincrypt.h defines some of its names as macros.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
// after OpenSSL
#include <cctype>
#include <cstdio>

#include "platform/process.hpp"
#include "shell/webview2/certificate_trust.hpp"

namespace ortavine::shell::webview2 {

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct StackFree {
  // Frees the certificates along with the stack, so whatever is pushed onto it belongs to it.
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};

// Gives the first certificate in the text, owned by the caller, or null when none can be parsed.
// The BIO reads the string's memory in place, so the string must outlive it.
X509* read_pem(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

}  // namespace

std::optional<std::string> https_host(std::string_view uri) {
  constexpr std::string_view prefix = "https://";
  if (uri.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(uri[i])) != prefix[i]) return std::nullopt;
  }
  auto authority = uri.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    // Without a port, find gives npos and substr keeps the whole text.
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// Defined here so that the header needs no OpenSSL types.
struct CertificateTrust::Roots {
  std::vector<std::unique_ptr<X509, X509Free>> certificates;
};

CertificateTrust::CertificateTrust(const std::string& ca_file) : roots_(std::make_unique<Roots>()) {
  if (ca_file.empty()) return;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(ca_file.c_str(), "r"));
  // A file may hold several roots. Reading stops at the first failure, which is also how the end
  // of the file shows itself.
  while (bio) {
    X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!root) break;
    roots_->certificates.emplace_back(root);
  }
  // Even a normal end of file leaves an entry in OpenSSL's per-thread error queue, where a later
  // caller could take it for its own.
  ERR_clear_error();
  if (roots_->certificates.empty())
    std::fprintf(stderr, "Could not read the extra root %s\n", ca_file.c_str());
}

// Must be defined where Roots is complete, because the unique_ptr deletes it.
CertificateTrust::~CertificateTrust() = default;

bool CertificateTrust::has_extra_root() const { return !roots_->certificates.empty(); }

// Builds a path from the server's certificate, through the issuers it sent, to one of the extra
// roots. The issuers can only link the path, since the store holds nothing but the extra roots.
// Anything that can't be read or set up ends in false.
bool CertificateTrust::vouches_for(ICoreWebView2Certificate* certificate, const std::string& host) const {
  if (!has_extra_root() || !certificate) return false;
  CoTaskString pem;
  if (FAILED(certificate->ToPemEncoding(pem.put()))) return false;
  std::unique_ptr<X509, X509Free> leaf(read_pem(platform::utf8_text(pem.get())));
  if (!leaf) return false;

  std::unique_ptr<STACK_OF(X509), StackFree> issuers(sk_X509_new_null());
  ComPtr<ICoreWebView2StringCollection> chain;
  if (SUCCEEDED(certificate->get_PemEncodedIssuerCertificateChain(chain.put())) && chain) {
    UINT32 count = 0;
    chain->get_Count(&count);
    for (UINT32 i = 0; i < count; ++i) {
      CoTaskString issuer;
      // An unreadable issuer is skipped. Verification then fails only if the path needed it.
      if (FAILED(chain->GetValueAtIndex(i, issuer.put()))) continue;
      if (X509* read = read_pem(platform::utf8_text(issuer.get()))) sk_X509_push(issuers.get(), read);
    }
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The store takes its own reference to each root, so freeing it after this call leaves roots_
  // intact.
  for (const auto& root : roots_->certificates) X509_STORE_add_cert(store.get(), root.get());
  // Declared last because it points to the leaf, issuers and store without owning them, and so has
  // to be destroyed before them.
  std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
  if (!store || !context || !X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), issuers.get())) {
    ERR_clear_error();
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  // An address is matched against the certificate's IP entries, a name against its DNS names.
  if (!X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())) {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  // Requires a certificate fit for a TLS server, so one limited to client use is refused.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  bool vouched = X509_verify_cert(context.get()) == 1;
  ERR_clear_error();
  return vouched;
}

}  // namespace ortavine::shell::webview2
