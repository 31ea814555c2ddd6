/*
 * Fetches a release file over HTTP into memory and reports the progress as small JSON texts. The
 * head handler refuses any status outside 200 to 299 and notes the announced length; the body sink
 * then sends the messages and collects the pieces. Both handlers work by reference on local
 * variables of download_release, so the head has to arrive before the first piece for the length
 * to be reported.
 */
#include "updater/download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "updater/check.hpp"

namespace ortavine::updater {

std::string status_text(long status) {
  const auto reason = net::reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  // Blanks are not trimmed here, so "42 " gives no length.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::nullopt;
  // Just one sign is dropped: "+42" gives 42, while "++42" keeps a "+" that the digit test
  // refuses.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  // Digits alone can still overflow: 18446744073709551616 is one too many for 64 bits and gives no
  // length instead of a wrapped one.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string started_message(std::optional<std::uint64_t> length) {
  nlohmann::ordered_json message;
  message["event"] = "Started";
  message["data"]["contentLength"] =
      length ? nlohmann::ordered_json(*length) : nlohmann::ordered_json(nullptr);
  return message.dump();
}

std::string progress_message(std::size_t chunk_length) {
  nlohmann::ordered_json message;
  message["event"] = "Progress";
  message["data"]["chunkLength"] = chunk_length;
  return message.dump();
}

std::string finished_message() { return R"({"event":"Finished"})"; }

Result<std::vector<std::uint8_t>> download_release(net::HttpClient& client, std::string_view url,
                                                   std::vector<net::Header> headers,
                                                   const std::function<void(std::string)>& send) {
  // A caller's own Accept header wins, in any letter case. The length is tested first because
  // std::equal walks the header name and would run past the literal.
  const bool has_accept = std::any_of(headers.begin(), headers.end(), [](const net::Header& header) {
    return header.first.size() == 6 && std::equal(header.first.begin(), header.first.end(), "accept",
                                                  [](char a, char b) { return std::tolower(a) == b; });
  });
  if (!has_accept) headers.emplace_back("Accept", "application/octet-stream");
  headers.emplace_back("User-Agent", std::string(user_agent));

  std::vector<std::uint8_t> bytes;
  std::optional<std::uint64_t> length;
  bool started = false;
  const net::HeadHandler on_head = [&](const net::ResponseHead& head) -> Result<void> {
    if (head.status < 200 || head.status > 299) {
      return Error("`Download request failed with status: " + status_text(head.status) + "`");
    }
    if (auto value = head.header("content-length")) length = content_length(*value);
    return {};
  };
  const net::BodySink sink = [&](std::span<const std::byte> piece) -> Result<void> {
    if (!started) {
      send(started_message(length));
      started = true;
    }
    send(progress_message(piece.size()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
    // The buffer grows with what arrives; the announced length is passed on but does not size it.
    bytes.insert(bytes.end(), data, data + piece.size());
    return {};
  };
  auto head = client.get_streamed(url, on_head, sink, headers);
  if (!head) return Error(head.error().description);
  send(finished_message());
  return bytes;
}

}  // namespace ortavine::updater
