// The app and game schemes in a web view: requests for them arrive through WebResourceRequested;
// packaged files are answered at once, the launcher's handlers later through a deferral.
#pragma once

#include "shell/app_handle.hpp"
#include "shell/packaged_files.hpp"
#include "shell/scheme.hpp"
#include "shell/webview2/com.hpp"

namespace ortavine::shell::webview2 {

class Webview2App;

// Answers a request for app://localhost/... from the packaged files (main thread).
void serve_packaged(PackagedFiles files, ICoreWebView2Environment* environment,
                    ICoreWebView2WebResourceRequestedEventArgs* args);

// Hands a request for a launcher scheme to `handler`; its responder completes the request on the
// main thread whenever (and from whichever thread) it answers.
void serve_scheme(Webview2App& app, const SchemeHandler& handler,
                  ICoreWebView2WebResourceRequestedEventArgs* args);

// The header block the engine takes: "Name: value" lines, in order, separated by CRLF.
std::wstring header_block(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace ortavine::shell::webview2
