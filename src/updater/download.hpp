// Downloading a release file with progress messages for the page, held in memory until verified.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "platform/result.hpp"

namespace ortavine::updater {

// "<code> <reason phrase>", with "<unknown status code>" for a code without one.
std::string status_text(long status);

// The Content-Length rule: visible ASCII only, an unsigned 64-bit decimal, one leading "+" allowed.
std::optional<std::uint64_t> content_length(std::string_view value);

// Progress messages as JSON text: Started, Progress and Finished.
std::string started_message(std::optional<std::uint64_t> length);
std::string progress_message(std::size_t chunk_length);
std::string finished_message();

// GETs `url` and returns the whole body. `send` gets Started before the first piece, Progress for
// every piece and Finished at the end (only Finished for an empty body; nothing more after a failure).
Result<std::vector<std::uint8_t>> download_release(net::HttpClient& client, std::string_view url,
                                                   std::vector<net::Header> headers,
                                                   const std::function<void(std::string)>& send);

}  // namespace ortavine::updater
