// The check_for_updates command: how many cached game files differ from the content server's
// manifest, or that the game is up to date.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace ortavine::launcher {

// "<n> files need updating to v<version>" or "Game is up to date (v<version>)". An entry needs
// updating when its cache file is missing, unreadable, or has a digest other than `hash`, byte for
// byte. Digests are computed on several threads; the answer is the same as one by one.
// Errors: those of fetch_manifest and get_cache_dir, and one naming a refused manifest path.
Result<std::string> check_for_updates(shell::AppHandle& app, std::string_view origin,
                                      const net::ClientOptions& client_options = {});

}  // namespace ortavine::launcher
