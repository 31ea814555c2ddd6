/*
 * Answers WebKit's requests for custom schemes in two ways. serve_packaged looks the path up among
 * the built-in files and finishes the request before it returns. serve_scheme passes the request's
 * details to a handler with a GtkSchemeResponder, which may answer later and finishes the request
 * through work posted to the main thread. The responder's request_ turns null with the first
 * answer, which tells its destructor whether a 500 is still due.
 */
#include "shell/gtk/scheme_serving.hpp"

#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/gtk/body_stream.hpp"
#include "shell/gtk/gobject_ptr.hpp"

namespace ortavine::shell::gtk {

namespace {

// A request path without query or fragment.
std::string request_path(const char* uri_text) {
  // After the scheme, host/js/a.js?v=2 gives /js/a.js, and a bare host or a null address gives /.
  // Percent escapes are left as they are.
  std::string_view uri(uri_text ? uri_text : "");
  auto scheme_end = uri.find("://");
  auto rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path.empty() ? "/" : path);
}

// Answers a scheme request that could not be served at all, so the page's load doesn't hang.
void finish_with_status(WebKitURISchemeRequest* request, int status) {
  GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

class GtkSchemeResponder : public SchemeResponder {
 public:
  // Takes its own reference, since the handler may answer after WebKit's callback has returned;
  // the posted work releases it. The application must outlive the responder.
  GtkSchemeResponder(AppHandle& app, WebKitURISchemeRequest* request)
      : app_(app), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

  // A handler that never answered still ends the request.
  ~GtkSchemeResponder() override {
    if (!request_) return;
    auto* request = request_;
    // Captures the request itself and not this, because the responder is gone by the time posted
    // work runs.
    app_.post_to_main([request] {
      finish_with_status(request, 500);
      g_object_unref(request);
    });
  }

  void respond(SchemeResponse response) override {
    if (!request_) return;
    // Emptying request_ makes a second respond() do nothing and keeps the destructor from
    // answering again.
    auto* request = std::exchange(request_, nullptr);
    // std::function needs a copyable callable, but the response holds its body in a unique_ptr, so
    // it is shared instead.
    auto shared = std::make_shared<SchemeResponse>(std::move(response));
    app_.post_to_main([request, shared] {
      // Read before the body is moved into the stream. No body counts as 0 bytes, and a body of
      // unknown length is announced to WebKit as -1.
      auto length = shared->body ? shared->body->length() : std::optional<std::uint64_t>(0);
      GObjectPtr<GInputStream> stream(new_body_stream(std::move(shared->body)));
      GObjectPtr<WebKitURISchemeResponse> answer(
          webkit_uri_scheme_response_new(stream.get(), length ? static_cast<gint64>(*length) : -1));
      webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(shared->status), nullptr);
      if (!shared->headers.empty()) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : shared->headers) {
          soup_message_headers_append(headers, name.c_str(), value.c_str());
          // Header names ignore case, so content-type matches too. The type is set on the response
          // as well as among the headers, and the last one wins if several are given.
          if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
          }
        }
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes ownership
      }
      webkit_uri_scheme_request_finish_with_response(request, answer.get());
      g_object_unref(request);
    });
  }

 private:
  AppHandle& app_;
  WebKitURISchemeRequest* request_;
};

}  // namespace

void serve_packaged(PackagedFiles files, WebKitURISchemeRequest* request) {
  auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  const auto* file = find_packaged_file(files, path);
  if (!file) return finish_with_status(request, 404);
  // The files live in the program's read-only data for its whole life: no copy needed.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file->data.size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  // Taken from the path of the file that was found, not from the requested path, so it fits the
  // data even where the two differ.
  std::string type(content_type_for(file->path));
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : packaged_file_headers(*file)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_scheme(AppHandle& app, const SchemeHandler& handler, WebKitURISchemeRequest* request) {
  SchemeRequest details;
  details.uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method counts as GET.
  details.method = method ? method : "GET";
  // The handler now owns the responder; dropping it unanswered ends the request with status 500.
  handler(app, std::move(details), std::make_unique<GtkSchemeResponder>(app, request));
}

}  // namespace ortavine::shell::gtk
