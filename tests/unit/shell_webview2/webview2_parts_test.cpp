// The WebView2 backend's own COM objects and checks, without an engine: the response body stream,
// the environment options with their scheme registrations, the header block, and the extra root's
// verdict on server certificates.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
// after OpenSSL, whose names wincrypt.h would take
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "shell/webview2/body_stream.hpp"
#include "shell/webview2/certificate_trust.hpp"
#include "shell/webview2/environment_options.hpp"
#include "shell/webview2/scheme_serving.hpp"

namespace ortavine::shell::webview2 {
namespace {

// A body of `size` bytes (byte i is i % 251) that records the largest piece it was asked for.
class CountingBody : public BodySource {
 public:
  // The results go through pointers into the test's locals, because the stream owns the body and
  // may destroy it before the test looks.
  CountingBody(std::size_t size, std::size_t* largest_ask, bool* destroyed, bool fail_at_end = false)
      : size_(size), largest_ask_(largest_ask), destroyed_(destroyed), fail_at_end_(fail_at_end) {}
  ~CountingBody() override { *destroyed_ = true; }
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    *largest_ask_ = std::max(*largest_ask_, buffer.size());
    // The failure waits until all bytes are out: a body of 10 first hands over its 10 bytes, and
    // the next read fails.
    if (offset_ == size_ && fail_at_end_) return Error("the disk went away");
    // Hands out at most 1000 bytes at a time, as a file reader may.
    auto count = std::min({buffer.size(), size_ - offset_, std::size_t{1000}});
    // 251 divides neither 1000 nor 4096, so a lost or repeated piece of either size shifts the
    // pattern and shows up in the comparison.
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::byte>((offset_ + i) % 251);
    offset_ += count;
    return count;
  }
  std::optional<std::uint64_t> length() const override { return size_; }

 private:
  std::size_t size_, offset_ = 0;
  std::size_t* largest_ask_;
  bool* destroyed_;
  bool fail_at_end_;
};

// 100003 is 24 times 4096 plus 1699, so 24 reads return S_OK and the last returns S_FALSE with
// 1699 bytes. As the body gives at most 1000 bytes per ask, the stream has to ask at least five
// times to fill one piece.
TEST(BodyStream, ReadsTheBodyInTheReadersPiecesAndEndsWithAShortRead) {
  constexpr std::size_t size = 100'003;
  std::size_t largest_ask = 0;
  bool destroyed = false;
  auto stream = make_body_stream(std::make_unique<CountingBody>(size, &largest_ask, &destroyed));

  STATSTG stat{};
  // STATFLAG_NONAME leaves the name out, so there is no string in stat to free.
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, size);

  std::vector<unsigned char> got;
  unsigned char piece[4096];
  HRESULT result = S_OK;
  while (result == S_OK) {
    ULONG read = 0;
    result = stream->Read(piece, sizeof piece, &read);
    // S_FALSE is a success code too, so the values are compared directly; SUCCEEDED couldn't tell
    // the last piece from the others.
    ASSERT_TRUE(result == S_OK || result == S_FALSE) << std::hex << result;
    // A full piece until the last one.
    if (result == S_OK) {
      EXPECT_EQ(read, sizeof piece);
    }
    // Appends before the loop condition is tested again, so the bytes that come with S_FALSE are
    // kept.
    got.insert(got.end(), piece, piece + read);
  }
  ASSERT_EQ(got.size(), size);
  for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(got[i], i % 251) << "at " << i;
  EXPECT_LE(largest_ask, sizeof piece) << "the body was asked for more than the reader wanted";
  // The stream is still held here, so the body was released on reaching its end and not by the
  // stream's destructor.
  EXPECT_TRUE(destroyed) << "the body stays open after its end";

  ULARGE_INTEGER position{};
  // A move of zero from the current position is how IStream reports where it stands.
  EXPECT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position), S_OK);
  EXPECT_EQ(position.QuadPart, size);
  EXPECT_NE(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr), S_OK) << "the body can't be read twice";
  // Release returns the references left, and 0 means the test held the last one. The object is
  // then gone, so detach must follow to keep the ComPtr from releasing it again.
  EXPECT_EQ(stream->Release(), 0u);
  (void)stream.detach();
}

TEST(BodyStream, AFailingBodyIsAReadFault) {
  std::size_t largest_ask = 0;
  bool destroyed = false;
  auto stream = make_body_stream(std::make_unique<CountingBody>(10, &largest_ask, &destroyed, true));
  unsigned char piece[64];
  ULONG read = 0;
  // The buffer has room for 64 bytes, so after the 10 good ones the stream asks again within the
  // same call and meets the failure. The error wins over the bytes already fetched.
  EXPECT_EQ(stream->Read(piece, sizeof piece, &read), STG_E_READFAULT);
  EXPECT_TRUE(destroyed);
}

// Takes ownership of the strings and of the array holding them. Each string is copied before it is
// freed, and the array goes last because the pointers are read from it.
std::vector<std::wstring> take_strings(UINT32 count, LPWSTR* strings) {
  std::vector<std::wstring> out;
  for (UINT32 i = 0; i < count; ++i) {
    out.emplace_back(strings[i]);
    CoTaskMemFree(strings[i]);
  }
  CoTaskMemFree(strings);
  return out;
}

TEST(EnvironmentOptions, RegistersTheTwoTrustedSchemesAndTheLanguage) {
  auto options = make_environment_options(L"de-DE");
  // What the engine asks of the object, and nothing it doesn't implement.
  EXPECT_TRUE(options.as<ICoreWebView2EnvironmentOptions>());
  EXPECT_TRUE(options.as<ICoreWebView2EnvironmentOptions4>());
  EXPECT_TRUE(options.as<IUnknown>());
  EXPECT_FALSE(options.as<ICoreWebView2EnvironmentOptions2>());
  EXPECT_FALSE(options.as<IStream>());

  CoTaskString language, version;
  ASSERT_EQ(options->get_Language(language.put()), S_OK);
  EXPECT_STREQ(language.get(), L"de-DE");
  ASSERT_EQ(options->get_TargetCompatibleBrowserVersion(version.put()), S_OK);
  EXPECT_TRUE(std::wstring(version.get()).find(L'.') != std::wstring::npos) << "no runtime version";

  auto with4 = options.as<ICoreWebView2EnvironmentOptions4>();
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
  ASSERT_EQ(with4->GetCustomSchemeRegistrations(&count, &schemes), S_OK);
  ASSERT_EQ(count, 2u);
  std::vector<std::wstring> names;
  for (UINT32 i = 0; i < count; ++i) {
    // Takes over the reference that came with the array, so each registration is released at the
    // end of its turn. The array is separate memory and is freed after the loop.
    ComPtr<ICoreWebView2CustomSchemeRegistration> scheme =
        ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(schemes[i]);
    CoTaskString name;
    scheme->get_SchemeName(name.put());
    names.emplace_back(name.get());
    // Both start as FALSE, so a getter that writes nothing fails the test.
    BOOL secure = FALSE, authority = FALSE;
    scheme->get_TreatAsSecure(&secure);
    scheme->get_HasAuthorityComponent(&authority);
    EXPECT_TRUE(secure);
    EXPECT_TRUE(authority);
    UINT32 origin_count = 0;
    LPWSTR* origins = nullptr;
    ASSERT_EQ(scheme->GetAllowedOrigins(&origin_count, &origins), S_OK);
    // Both schemes must list the same two origins, so pages of either one may request the other.
    EXPECT_EQ(take_strings(origin_count, origins),
              (std::vector<std::wstring>{L"app://localhost", L"game://localhost"}));
  }
  CoTaskMemFree(schemes);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"app", L"game"}));

  // Every reference handed out above came back: only ours (options, with4) remain.
  with4.reset();
  // AddRef returns the count after adding, so 2 means that options was the single holder. A
  // registration or interface pointer that leaked a reference to the object would make it higher.
  EXPECT_EQ(options->AddRef(), 2u);
  EXPECT_EQ(options->Release(), 1u);
}

// CRLF separates the lines and doesn't follow the last one. An empty value still leaves the colon
// and the space.
TEST(SchemeServing, HeadersGoInOrderAsLines) {
  EXPECT_EQ(header_block({{"Content-Type", "text/html"},
                          {"Content-Security-Policy", "default-src 'self'"},
                          {"X-Empty", ""}}),
            L"Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'\r\nX-Empty: ");
  EXPECT_EQ(header_block({}), L"");
}

TEST(CertificateTrust, HostOfAnHttpsAddress) {
  // The scheme is matched in any case while the host keeps its spelling. User name, port and the
  // brackets of an IPv6 address are dropped, and another scheme or an empty host gives no value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://127.0.0.1:18443/manifest.json", "127.0.0.1"},
      {"HTTPS://Example.test/x", "Example.test"},
      {"https://user@example.test:8443", "example.test"},
      {"https://[::1]:443/", "::1"},
      {"http://127.0.0.1/", std::nullopt},
      {"game://localhost/x", std::nullopt},
      {"https:///x", std::nullopt},
  };
  for (const auto& [uri, host] : cases) EXPECT_EQ(https_host(uri), host) << uri;
}

// A server certificate as the engine hands it over.
class PemCertificate : public ComObject<ICoreWebView2Certificate> {
 public:
  // The text is handed out as it is, valid PEM or not, which lets a test pass in garbage. The
  // other getters answer E_NOTIMPL, so the verdict has to come from ToPemEncoding.
  explicit PemCertificate(std::string pem) : pem_(std::move(pem)) {}
  HRESULT STDMETHODCALLTYPE get_Subject(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Issuer(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidFrom(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidTo(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DerEncodedSerialNumber(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DisplayName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* pem) override {
    return co_task_copy(platform::wide_text(pem_), pem);
  }
  // Clears the out pointer even though the call fails, so a caller that looks at it finds null and
  // not a stray value.
  HRESULT STDMETHODCALLTYPE
  get_PemEncodedIssuerCertificateChain(ICoreWebView2StringCollection** chain) override {
    *chain = nullptr;
    return E_NOTIMPL;
  }

 private:
  std::string pem_;
};

// A file that can't be opened yields an empty string and no error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A certificate for 127.0.0.1 that signs itself, which no root of ours vouches for.
std::string self_signed_for_loopback() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as the alternative name below.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  // Valid from an hour ago until a day ahead, so the dates give no reason to refuse it and the
  // signer is what decides.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600 * 24);
  X509_set_pubkey(certificate, key);
  auto* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name here, and the signature below is made with the
  // certificate's own key. Together they make it self-signed.
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  // The context is an uninitialised local, so its configuration database has to be cleared before
  // an extension is built with it.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  // Adds a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, names, -1);
  X509_EXTENSION_free(names);
  // The signature covers the fields and extensions set above, so signing comes last; a change
  // after it would invalidate the certificate.
  X509_sign(certificate, key, EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, certificate);
  char* data = nullptr;
  // data points into the BIO's own memory, so the string has to copy it before BIO_free.
  long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertificateTrust, VouchesOnlyForTheExtraRootsCertificatesOfTheirHosts) {
  const std::string pki = ORTAVINE_TEST_PKI_DIR;
  const CertificateTrust trust(pki + "/ca.pem");
  const CertificateTrust no_root("");
  ASSERT_TRUE(trust.has_extra_root());
  EXPECT_FALSE(no_root.has_extra_root());
  auto server = make_com<PemCertificate>(read_file(pki + "/server.pem"));
  auto root_itself = make_com<PemCertificate>(read_file(pki + "/ca.pem"));
  auto stranger = make_com<PemCertificate>(self_signed_for_loopback());
  auto garbage = make_com<PemCertificate>("not a certificate");
  struct Case {
    // The rows borrow the trust objects and certificates, which are declared earlier in the test
    // and so outlive the table.
    const CertificateTrust& trust;
    ICoreWebView2Certificate* certificate;
    std::string host;
    bool vouched;
  };
  const Case cases[] = {
      {trust, server.get(), "127.0.0.1", true},
      {trust, server.get(), "localhost", true},
      {trust, server.get(), "example.test", false},  // another host's name
      {trust, server.get(), "127.0.0.2", false},
      {trust, root_itself.get(), "127.0.0.1", false},  // the root is no server of that address
      {trust, stranger.get(), "127.0.0.1", false},     // the right address, signed by nobody we trust
      {trust, garbage.get(), "127.0.0.1", false},
      {no_root, server.get(), "127.0.0.1", false},  // release builds vouch for nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.trust.vouches_for(c.certificate, c.host), c.vouched) << c.host;
  }
}

}  // namespace
}  // namespace ortavine::shell::webview2
