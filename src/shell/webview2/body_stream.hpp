// A scheme response's body as the IStream the web view reads: each Read asks the BodySource for
// at most what the reader wants, so a large file is never held whole.
#pragma once

#include <memory>

#include "shell/scheme.hpp"
#include "shell/webview2/com.hpp"

namespace ortavine::shell::webview2 {

// The stream is free-threaded: the engine reads it off the main thread.
ComPtr<IStream> make_body_stream(std::unique_ptr<BodySource> source);

}  // namespace ortavine::shell::webview2
