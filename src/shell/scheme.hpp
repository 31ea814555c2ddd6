// Custom URL scheme handlers in asynchronous form: the shell hands each request with a responder,
// and the handler answers later, from any thread, exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::shell {

struct SchemeRequest {
  std::string uri;  // the whole address, e.g. "game://localhost/index.html?x=1"
  std::string method;
};

// A response body produced in chunks, so large files are never held whole in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Fills up to buffer.size() bytes; 0 means the end. Called from a worker thread.
  virtual Result<std::size_t> read(std::span<std::byte> buffer) = 0;
  // The body's length when known.
  virtual std::optional<std::uint64_t> length() const = 0;
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order, exactly these
  std::unique_ptr<BodySource> body;                          // null: no body
};

class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
};

using SchemeHandler =
    std::function<void(AppHandle& app, SchemeRequest request, std::unique_ptr<SchemeResponder> responder)>;

}  // namespace ortavine::shell
