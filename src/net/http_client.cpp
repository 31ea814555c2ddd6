#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>

#include "net/url.hpp"

namespace ortavine::net {

namespace {

// Large reads keep the per-call overhead small next to the digest and the disk.
constexpr long receive_buffer_size = 256 * 1024;

// HTTP/1.1 has no multiplexing: requests in flight at once need a connection each, and this many
// is as far as a client goes with one server.
constexpr long connections_per_host = 8;

// Name look-ups given up while libcurl's resolver thread still waited on them (see detach()).
std::atomic<std::uint64_t> abandoned_lookups{0};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The extra roots join the public ones in each new TLS context, so both are trusted.
CURLcode add_extra_roots(CURL*, void* ssl_context, void* user) {
  auto& roots = *static_cast<std::vector<std::unique_ptr<X509, X509Free>>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  for (const auto& root : roots) {
    X509_STORE_add_cert(store, root.get());  // a root that is already there is fine
  }
  ERR_clear_error();
  return CURLE_OK;
}

bool is_followed_redirect(const ResponseHead& head) {
  return head.status / 100 == 3 && head.status != 304 && head.header("location").has_value();
}

// Where this libcurl was built to look for the public roots when told nothing (on Debian the bundle
// /etc/ssl/certs/ca-certificates.crt and the folder /etc/ssl/certs); nothing when it knows neither,
// as on Windows, where the system's store serves.
std::optional<SystemRoots> default_system_roots() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->age < CURLVERSION_NINTH) return std::nullopt;
  SystemRoots roots{info->cainfo != nullptr ? info->cainfo : "", info->capath != nullptr ? info->capath : ""};
  if (roots.bundle.empty() && roots.folder.empty()) return std::nullopt;
  return roots;
}

// "<8 lowercase hex digits>.<n>": the name under which OpenSSL looks a certificate up by the hash of
// its subject (a CRL's is "<hash>.r<n>", of no use here).
bool is_hashed_certificate_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  const auto hex = name.substr(0, 8);
  const auto number = name.substr(9);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holds_hashed_certificates(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_hashed_certificate_name(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string describe_failure(std::string_view kind, std::string_view url, std::string_view cause) {
  std::string text(kind);
  if (!url.empty()) {
    text += " for url (";
    text += url;
    text += ")";
  }
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  return text;
}

std::string describe_status(long status, std::string_view url) {
  std::string kind = "HTTP status ";
  if (status >= 400 && status < 500) {
    kind += "client error";
  } else if (status >= 500 && status < 600) {
    kind += "server error";
  } else {
    kind += "not successful";
  }
  kind += " (" + std::to_string(status);
  if (const auto reason = reason_phrase(status); !reason.empty()) {
    kind += " ";
    kind += reason;
  }
  kind += ")";
  return describe_failure(kind, url, "");
}

std::optional<std::string> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpClient::State {
  // One request in flight, with its own easy handle.
  struct Transfer {
    TransferId id = 0;
    State* state = nullptr;
    std::unique_ptr<CURL, CurlFree> handle;
    std::string url;
    std::unique_ptr<curl_slist, SlistFree> header_list;
    HeadHandler on_head;
    BodySink sink;
    ResponseHead head;
    bool head_complete = false;
    bool head_delivered = false;
    bool folder_alone = false;  // its handle trusts the roots' folder without the bundle
    std::optional<std::string> abort_text;
    char error_buffer[CURL_ERROR_SIZE] = {};
  };

  ClientOptions options;
  // The headers of a request that asks for none of its own; before the handles, which point to it.
  std::unique_ptr<curl_slist, SlistFree> accept_anything{curl_slist_append(nullptr, "accept: */*")};
  std::unique_ptr<CURLM, MultiFree> multi;
  std::vector<std::unique_ptr<X509, X509Free>> extra_roots;
  std::optional<SystemRoots> roots;  // unset: libcurl's own choice, left as it is
  // Whether the roots' bundle is left out, the folder alone trusted. libcurl reads the whole bundle
  // into each new TLS context (on Debian some 140 certificates: about 25 ms of CPU and a thousand
  // pages of memory, for a client that may make only a connection or two), while from the folder
  // OpenSSL reads only the issuer that a chain asks for. Where the system keeps both they hold the
  // same certificates; should the folder lack one, a handshake it failed is made again with the
  // bundle, which then stays for the rest of the client's life, so nothing that the bundle would
  // have trusted is refused.
  bool folder_alone = false;
  std::string setup_error;                            // when set, every request fails with it
  std::vector<std::unique_ptr<CURL, CurlFree>> idle;  // easy handles kept for the next requests
  std::map<TransferId, std::unique_ptr<Transfer>> running;
  std::vector<FinishedTransfer> finished;  // ended, not yet returned by wait()
  TransferId next_id = 0;
  std::atomic<bool> woken = false;  // wake() was called since wait() last returned
  // Declared after `multi`, so it is gone (and its wake-up can no longer run) before the multi
  // handle is cleaned up.
  CancelSignal::Registration wake_on_cancel;

  Result<void> load_extra_roots(const std::string& file) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), &BIO_free);
    if (!bio) return Error("could not read the trusted root " + file + ": " + openssl_error_text());
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      extra_roots.emplace_back(certificate);
    }
    ERR_clear_error();  // the end of the file reads as an error
    if (extra_roots.empty()) return Error("no certificate in the trusted root " + file);
    return {};
  }

  std::unique_ptr<CURL, CurlFree> new_handle() {
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    CURL* curl = handle.get();
    if (curl == nullptr) return handle;
    const auto& opts = options;
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    use_roots(curl, folder_alone);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_size);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // A request given up while its name look-up waits (on a silent name server: many seconds) must
    // not wait for it: libcurl's resolver thread is left to end on its own (see detach()).
    curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A request that finds a connection still being set up waits to learn whether it can share it,
    // instead of opening another.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    // libcurl measures stalls in whole seconds.
    const long stall_seconds =
        std::max<long>(1, static_cast<long>((opts.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
    if (!opts.proxy.empty()) {
      // A proxy given in code takes every request, whatever no_proxy in the environment says.
      curl_easy_setopt(curl, CURLOPT_PROXY, opts.proxy.c_str());
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
#ifdef _WIN32
    // Windows keeps the roots it trusts in its certificate store, and this libcurl is built without a
    // bundle of its own: without the store every real origin would fail its certificate check. The
    // extra roots of test builds are added to the same context below, beside the store's.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (!extra_roots.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_roots);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::on_body);
    return handle;
  }

  void use_roots(CURL* curl, bool alone) const {
    if (!roots) return;
    curl_easy_setopt(curl, CURLOPT_CAINFO, alone || roots->bundle.empty() ? nullptr : roots->bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, roots->folder.empty() ? nullptr : roots->folder.c_str());
  }

  void bring_back_bundle() {
    if (!folder_alone) return;
    folder_alone = false;
    for (const auto& handle : idle) use_roots(handle.get(), false);
  }

  // A handshake refused while the folder alone was trusted is made again with the bundle as well.
  // Nothing of the answer has reached the caller (a TLS failure comes before any), so the request
  // starts over unseen.
  bool again_with_bundle(Transfer& transfer, CURLcode code) {
    if (code != CURLE_PEER_FAILED_VERIFICATION || !transfer.folder_alone || transfer.head_delivered ||
        transfer.abort_text)
      return false;
    bring_back_bundle();
    CURL* curl = transfer.handle.get();
    curl_multi_remove_handle(multi.get(), curl);
    use_roots(curl, false);
    transfer.folder_alone = false;
    transfer.head = {};
    transfer.head_complete = false;
    transfer.error_buffer[0] = '\0';
    return curl_multi_add_handle(multi.get(), curl) == CURLM_OK;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // Each response of a redirect chain starts over. Room for a usual answer's headers at once.
      transfer.head.headers.clear();
      transfer.head.headers.reserve(12);
      transfer.head_complete = false;
      const auto space = line.find(' ');
      long status = 0;
      if (space != std::string_view::npos) {
        std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      }
      transfer.head.status = status;
    } else if (line.empty()) {
      transfer.head_complete = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      transfer.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
  }

  static bool deliver_head(Transfer& transfer) {
    transfer.head_delivered = true;
    char* url = nullptr;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_EFFECTIVE_URL, &url);
    transfer.head.url = url != nullptr ? url : "";
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &transfer.head.status);
    if (transfer.on_head) {
      if (auto accepted = transfer.on_head(transfer.head); !accepted) {
        transfer.abort_text = accepted.error();
        return false;
      }
    }
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer.head_delivered && !deliver_head(transfer)) return CURL_WRITEFUNC_ERROR;
    if (auto written = transfer.sink(std::span(reinterpret_cast<const std::byte*>(data), length)); !written) {
      transfer.abort_text = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  void fail_at_once(TransferId id, HttpError error) {
    finished.push_back({id, std::unexpected(std::move(error))});
  }

  HttpError cancelled_error(const std::string& url) const {
    return HttpError{HttpError::Kind::Cancelled, describe_failure(kind_cancelled, url, "")};
  }

  TransferId start(std::string_view address, HeadHandler on_head, BodySink sink,
                   const std::vector<Header>& headers) {
    const TransferId id = ++next_id;
    auto url = parse_url(address);
    if (!url) {
      fail_at_once(id,
                   HttpError{HttpError::Kind::Request, describe_failure("builder error", "", url.error())});
      return id;
    }
    if (!setup_error.empty()) {
      fail_at_once(id,
                   HttpError{HttpError::Kind::Request, describe_failure(kind_request, *url, setup_error)});
      return id;
    }
    if (options.cancel.cancelled()) {
      fail_at_once(id, cancelled_error(*url));
      return id;
    }

    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->state = this;
    transfer->url = *url;
    transfer->on_head = std::move(on_head);
    transfer->sink = std::move(sink);
    if (!idle.empty()) {
      transfer->handle = std::move(idle.back());
      idle.pop_back();
    } else {
      transfer->handle = new_handle();
    }
    transfer->folder_alone = folder_alone;
    if (!transfer->handle) {
      fail_at_once(id,
                   HttpError{HttpError::Kind::Request,
                             describe_failure(kind_request, *url, "the HTTP client could not be created")});
      return id;
    }

    // "accept: */*" unless the caller asks for something else: a second Accept would be sent as well.
    // A request with no headers of its own (most of them) shares one list.
    const bool caller_accepts = std::any_of(
        headers.begin(), headers.end(), [](const Header& header) { return iequals(header.first, "accept"); });
    if (!caller_accepts && !headers.empty())
      transfer->header_list.reset(curl_slist_append(nullptr, "accept: */*"));
    for (const auto& [name, value] : headers) {
      const std::string line = name + ": " + value;
      if (curl_slist* grown = curl_slist_append(transfer->header_list.get(), line.c_str())) {
        transfer->header_list.release();
        transfer->header_list.reset(grown);
      }
    }

    CURL* curl = transfer->handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, transfer->url.c_str());
    // Once on https, a redirect must not hand the rest of the exchange to plain http.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     transfer->url.starts_with("https:") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER,
                     headers.empty() ? accept_anything.get() : transfer->header_list.get());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, transfer.get());
    if (curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
      fail_at_once(id, HttpError{HttpError::Kind::Request,
                                 describe_failure(kind_request, *url, "the request could not be started")});
      return id;
    }
    running.emplace(id, std::move(transfer));
    return id;
  }

  // Takes the transfer out of the multi handle and keeps its easy handle for a later request.
  // `timed_out_or_unfinished`: it did not end on its own, or ended by a time-out, so its name
  // look-up may still be running in a thread of libcurl's that nobody will join.
  std::unique_ptr<Transfer> detach(TransferId id, bool timed_out_or_unfinished = true) {
    auto found = running.find(id);
    if (found == running.end()) return nullptr;
    auto transfer = std::move(found->second);
    running.erase(found);
    CURL* curl = transfer->handle.get();
    if (timed_out_or_unfinished) {
      // No address yet: the look-up had not answered (or had not begun, which counts the same).
      char* address = nullptr;
      curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &address);
      if (address == nullptr || *address == '\0') abandoned_lookups.fetch_add(1, std::memory_order_relaxed);
    }
    curl_multi_remove_handle(multi.get(), curl);
    // Leave no pointer into the transfer behind in the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, nullptr);
    if (transfer->folder_alone && !folder_alone) use_roots(curl, false);  // the bundle came back meanwhile
    idle.push_back(std::move(transfer->handle));
    return transfer;
  }

  static std::chrono::microseconds waited_for_answer(CURL* handle) {
    curl_off_t sent = 0;
    curl_off_t answered = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &answered) != CURLE_OK || answered <= sent)
      return {};
    return std::chrono::microseconds(answered - sent);
  }

  HttpResult<ResponseHead> outcome(Transfer& transfer, CURLcode code) {
    if (code == CURLE_OK && !transfer.head_delivered && !deliver_head(transfer)) {
      return std::unexpected(HttpError{HttpError::Kind::Aborted, *transfer.abort_text});
    }
    if (transfer.abort_text)
      return std::unexpected(HttpError{HttpError::Kind::Aborted, *transfer.abort_text});
    if (code == CURLE_OK) return std::move(transfer.head);

    char* effective = nullptr;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_EFFECTIVE_URL, &effective);
    const std::string failed_url = effective != nullptr && *effective != '\0' ? effective : transfer.url;
    const std::string cause =
        transfer.error_buffer[0] != '\0' ? transfer.error_buffer : curl_easy_strerror(code);

    HttpError::Kind kind = HttpError::Kind::Request;
    std::string_view kind_text = kind_request;
    const bool at_redirect = transfer.head_complete && is_followed_redirect(transfer.head);
    if (code == CURLE_TOO_MANY_REDIRECTS ||
        (at_redirect && (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL))) {
      kind = HttpError::Kind::Redirect;
      kind_text = kind_redirect;
    } else if (transfer.head_complete && !at_redirect) {
      kind = HttpError::Kind::Body;
      kind_text = kind_body;
    }
    HttpError error{kind, describe_failure(kind_text, failed_url, cause)};
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return std::unexpected(std::move(error));
  }

  void collect_ended() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
      if (raw == nullptr) continue;
      const CURLcode code = message->data.result;
      if (again_with_bundle(*raw, code)) continue;
      const TransferId id = raw->id;
      // The outcome reads the handle, so it comes before the handle is detached and reset.
      auto result = outcome(*raw, code);
      const auto answered_after = waited_for_answer(message->easy_handle);
      detach(id, code == CURLE_OPERATION_TIMEDOUT);
      finished.push_back({id, std::move(result), answered_after});
    }
  }

  void cancel_running() {
    while (!running.empty()) {
      const TransferId id = running.begin()->first;
      auto transfer = detach(id);
      finished.push_back({id, std::unexpected(cancelled_error(transfer->url))});
    }
  }

  std::vector<FinishedTransfer> wait() {
    while (finished.empty() && !running.empty()) {
      if (options.cancel.cancelled()) {
        cancel_running();
        break;
      }
      int still_running = 0;
      curl_multi_perform(multi.get(), &still_running);
      collect_ended();
      if (!finished.empty() || running.empty()) break;
      if (woken.exchange(false)) break;
      // libcurl shortens the wait to its own next time-out; a cancel or wake() wakes it at once.
      if (!options.cancel.cancelled()) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    return std::exchange(finished, {});
  }

  HttpResult<ResponseHead> wait_for(TransferId id) {
    std::vector<FinishedTransfer> others;
    for (;;) {
      auto ended_now = wait();
      if (ended_now.empty() && running.contains(id)) continue;  // woken by wake(), not ended
      if (ended_now.empty()) {
        return std::unexpected(
            HttpError{HttpError::Kind::Request, describe_failure(kind_request, "", "the request was lost")});
      }
      for (auto& ended : ended_now) {
        if (ended.id == id) {
          // Requests of others that ended meanwhile are for the next wait().
          for (auto& other : others) finished.push_back(std::move(other));
          return std::move(ended.result);
        }
        others.push_back(std::move(ended));
      }
    }
  }
};

HttpClient::HttpClient(ClientOptions options) : state_(std::make_unique<State>()) {
  global_init();
  state_->options = std::move(options);
  state_->multi.reset(curl_multi_init());
  CURLM* multi = state_->multi.get();
  if (multi == nullptr) {
    state_->setup_error = "the HTTP client could not be created";
    return;
  }
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections_per_host);
  // As many streams on one connection as a server allows by default (nginx: 128); curl keeps to
  // a lower limit that the server announces.
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 128L);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections_per_host);
  state_->wake_on_cancel = state_->options.cancel.on_cancel([multi] { curl_multi_wakeup(multi); });

  state_->roots = state_->options.system_roots ? state_->options.system_roots : default_system_roots();
  state_->folder_alone =
      state_->roots && !state_->roots->bundle.empty() && holds_hashed_certificates(state_->roots->folder);

  if (const auto& ca = state_->options.extra_ca_file; !ca.empty()) {
    if (auto loaded = state_->load_extra_roots(ca); !loaded) state_->setup_error = loaded.error();
  }
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() {
  if (!state_) return;
  // Handles still in the multi handle must leave it before either is cleaned up.
  while (!state_->running.empty()) state_->detach(state_->running.begin()->first);
  state_->wake_on_cancel.reset();
  state_->idle.clear();
}

HttpResult<Response> HttpClient::get(std::string_view url, const std::vector<Header>& headers) {
  Response response;
  BodySink sink = [&response](std::span<const std::byte> piece) -> Result<void> {
    response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  auto head = state_->wait_for(state_->start(url, nullptr, std::move(sink), headers));
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

HttpResult<ResponseHead> HttpClient::get_streamed(std::string_view url, const HeadHandler& on_head,
                                                  const BodySink& sink, const std::vector<Header>& headers) {
  return state_->wait_for(state_->start(url, on_head, sink, headers));
}

TransferId HttpClient::start(std::string_view url, HeadHandler on_head, BodySink sink,
                             std::vector<Header> headers) {
  return state_->start(url, std::move(on_head), std::move(sink), headers);
}

std::vector<FinishedTransfer> HttpClient::wait() { return state_->wait(); }

void HttpClient::abort(TransferId id) {
  state_->detach(id);
  std::erase_if(state_->finished, [id](const FinishedTransfer& ended) { return ended.id == id; });
}

void HttpClient::wake() {
  state_->woken = true;
  curl_multi_wakeup(state_->multi.get());
}

std::size_t HttpClient::running() const { return state_->running.size() + state_->finished.size(); }

bool lookups_may_still_run() { return abandoned_lookups.load(std::memory_order_relaxed) > 0; }

}  // namespace ortavine::net
