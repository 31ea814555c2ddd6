/*
 * Answers the web view's resource requests in one of two ways. serve_packaged looks the path up
 * among the packaged files and answers before it returns. serve_scheme takes a deferral and gives
 * the handler a responder, whose answer may come later. Both ways end in answer(), which builds
 * the response and sets it on the event's arguments. Deferred answers go through release_on_main,
 * and the pending request moves out of the responder with the first one, so each request is
 * completed once.
 */
#include "shell/webview2/scheme_serving.hpp"

#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "platform/process.hpp"
#include "shell/webview2/body_stream.hpp"
#include "shell/webview2/runtime_loader.hpp"
#include "shell/webview2/webview2_app.hpp"

namespace ortavine::shell::webview2 {

namespace {

// A request path without query or fragment.
std::string request_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  auto rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.empty() ? "/" : path);
}

// A status not listed gets an empty phrase, while its number is still sent.
const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200:
      return L"OK";
    case 206:
      return L"Partial Content";
    case 304:
      return L"Not Modified";
    case 400:
      return L"Bad Request";
    case 403:
      return L"Forbidden";
    case 404:
      return L"Not Found";
    case 405:
      return L"Method Not Allowed";
    case 416:
      return L"Range Not Satisfiable";
    case 500:
      return L"Internal Server Error";
    default:
      return L"";
  }
}

// A packaged file's bytes, which live in the program's read-only data for its whole life.
class PackagedBody : public BodySource {
 public:
  explicit PackagedBody(std::span<const unsigned char> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::byte> buffer) override {
    // offset_ never passes the size, so the subtraction can't wrap. Ten bytes read through a
    // 4-byte buffer come as 4, 4, 2 and then 0, which the body stream takes as the end.
    auto count = std::min(buffer.size(), data_.size() - offset_);
    std::memcpy(buffer.data(), data_.data() + offset_, count);
    offset_ += count;
    return count;
  }
  std::optional<std::uint64_t> length() const override { return data_.size(); }

 private:
  std::span<const unsigned char> data_;
  std::size_t offset_ = 0;
};

HRESULT answer(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
               int status, const std::vector<std::pair<std::string, std::string>>& headers,
               std::unique_ptr<BodySource> body) {
  // Without a body the stream is null and the response is made with no content.
  ComPtr<IStream> stream = body ? make_body_stream(std::move(body)) : nullptr;
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT made = environment->CreateWebResourceResponse(stream.get(), status, reason_phrase(status),
                                                        header_block(headers).c_str(), response.put());
  if (FAILED(made)) return made;
  return args->put_Response(response.get());
}

// Gives an empty string when the address can't be had, which request_path then turns into "/".
std::string request_uri(ICoreWebView2WebResourceRequest* request) {
  CoTaskString uri;
  if (!request || FAILED(request->get_Uri(uri.put()))) return "";
  return platform::utf8_text(uri.get());
}

// What a responder holds of the request: the event's arguments and its deferral, both released on
// the main thread once the answer is in.
struct PendingRequest {
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> args;
  ComPtr<ICoreWebView2Deferral> deferral;
};

// Must run on the main thread, because it uses and releases the event's objects.
void complete(PendingRequest& pending, int status,
              const std::vector<std::pair<std::string, std::string>>& headers,
              std::unique_ptr<BodySource> body) {
  if (HRESULT answered =
          answer(pending.environment.get(), pending.args.get(), status, headers, std::move(body));
      FAILED(answered)) {
    std::fprintf(stderr, "Could not answer a scheme request: %s\n", hresult_text(answered).c_str());
  }
  // Completed even when the answer failed, or the engine would go on waiting for this request.
  pending.deferral->Complete();
  // Drops the three references here and now, even if a copy of the closure that shares this object
  // lives on.
  pending = PendingRequest{};
}

class Webview2SchemeResponder : public SchemeResponder {
 public:
  Webview2SchemeResponder(Webview2App& app, PendingRequest pending)
      : app_(app), pending_(std::make_shared<PendingRequest>(std::move(pending))) {}

  // A handler that never answered still ends the request.
  ~Webview2SchemeResponder() override {
    // respond() moves pending_ out, which leaves it null. Null therefore means already answered,
    // and no 500 follows.
    if (!pending_) return;
    app_.release_on_main([pending = std::move(pending_)] { complete(*pending, 500, {}, nullptr); });
  }

  void respond(SchemeResponse response) override {
    // A second answer finds pending_ null and is ignored.
    if (!pending_) return;
    // The body can only be moved, so a lambda holding the response directly could not be copied.
    // Sharing it keeps the lambda copyable.
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    // Also while the application ends: the request's references are released on the main thread,
    // where they were made, even when nobody reads the answer any more.
    app_.release_on_main([pending = std::move(pending_), shared] {
      complete(*pending, shared->status, shared->headers, std::move(shared->body));
    });
  }

 private:
  // Used up to the destructor, so the application must outlive every responder.
  Webview2App& app_;
  std::shared_ptr<PendingRequest> pending_;
};

}  // namespace

std::wstring header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    // The separator goes only between headers, with none at the end: two headers give "A: 1\r\nB:
    // 2", and an empty list gives an empty string.
    if (!block.empty()) block += "\r\n";
    block += name + ": " + value;
  }
  return platform::wide_text(block);
}

void serve_packaged(PackagedFiles files, ICoreWebView2Environment* environment,
                    ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.put());
  const auto* file = find_packaged_file(files, request_path(request_uri(request.get())));
  // Needs no deferral, because the bytes are already in memory and the response is set before the
  // event returns. An unknown path gets a bare 404.
  HRESULT answered = file ? answer(environment, args, 200, packaged_file_headers(*file),
                                   std::make_unique<PackagedBody>(file->data))
                          : answer(environment, args, 404, {}, nullptr);
  if (FAILED(answered)) {
    std::fprintf(stderr, "Could not answer a packaged file request: %s\n", hresult_text(answered).c_str());
  }
}

void serve_scheme(Webview2App& app, const SchemeHandler& handler,
                  ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  args->get_Request(request.put());
  SchemeRequest details;
  details.uri = request_uri(request.get());
  CoTaskString method;
  // A method that is missing, unreadable or empty counts as GET. Looking at the first character is
  // valid even without a string, since CoTaskString then gives L"".
  details.method = request && SUCCEEDED(request->get_Method(method.put())) && *method.get()
                       ? platform::utf8_text(method.get())
                       : "GET";
  PendingRequest pending;
  // These constructors add references, so the environment and the arguments stay alive after the
  // event callback returns.
  pending.environment = ComPtr<ICoreWebView2Environment>(app.environment());
  pending.args = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>(args);
  // Without a deferral the handler is not called, since its answer could come after the event is
  // over. The references taken above are released on return.
  if (HRESULT deferred = args->GetDeferral(pending.deferral.put()); FAILED(deferred)) {
    std::fprintf(stderr, "Could not defer a scheme request: %s\n", hresult_text(deferred).c_str());
    return;
  }
  // The handler owns the responder from here. It may answer at once or keep it for later, and
  // dropping it unanswered sends the 500.
  handler(app, std::move(details), std::make_unique<Webview2SchemeResponder>(app, std::move(pending)));
}

}  // namespace ortavine::shell::webview2
