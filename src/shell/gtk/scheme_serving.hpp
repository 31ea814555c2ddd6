// The URL schemes of the web views: the packaged pages at the app origin, and the schemes whose
// handlers answer later from a task through a responder.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app_handle.hpp"
#include "shell/packaged_files.hpp"
#include "shell/scheme.hpp"

namespace ortavine::shell::gtk {

// Answers at once with the packaged file for the request's path (main thread).
void serve_packaged(PackagedFiles files, WebKitURISchemeRequest* request);

// Hands the request to `handler` with a responder that answers on the main thread; a responder
// dropped without an answer still ends the request, with status 500.
void serve_scheme(AppHandle& app, const SchemeHandler& handler, WebKitURISchemeRequest* request);

}  // namespace ortavine::shell::gtk
