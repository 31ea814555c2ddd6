// The `game` URL scheme: serves the game's page and assets from the game cache, by request path,
// refusing anything that resolves outside the cache; bodies are streamed from the open file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/scheme.hpp"

namespace ortavine::launcher {

// The request URI's path without query or fragment, every leading "/" stripped, not decoded.
std::string_view game_request_path(std::string_view uri);

// The content type for a file name (the last path component) by its extension: the part after the
// last ".", matched byte for byte. Unknown or empty extensions, names without a "." or whose only
// "." comes first, and ".." are "application/octet-stream".
std::string_view game_content_type(std::string_view file_name);

// One request, straight through on the calling thread: 200 with the file as a streamed body, or
// 403 (nothing to serve, or outside the cache) with neither headers nor body. The error is the
// failing step's text (cache directory unavailable or unresolvable, target not readable).
Result<shell::SchemeResponse> handle_game_protocol(const shell::AppHandle& app,
                                                   const shell::SchemeRequest& request);

// The handler registered for the scheme: moves the request onto the worker pool, runs
// handle_game_protocol there and answers once; a failure is logged on stderr as one line
// "Error handling game protocol: <text>" and answered 404 without headers or body.
void game_protocol_handler(shell::AppHandle& app, shell::SchemeRequest request,
                           std::unique_ptr<shell::SchemeResponder> responder);

}  // namespace ortavine::launcher
