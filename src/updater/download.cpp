#include "updater/download.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "updater/check.hpp"

namespace ortavine::updater {

namespace {

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x21 && c <= 0x7E; }))
    return std::nullopt;
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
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
    bytes.insert(bytes.end(), data, data + piece.size());
    return {};
  };
  auto head = client.get_streamed(url, on_head, sink, headers);
  if (!head) return Error(head.error().description);
  send(finished_message());
  return bytes;
}

}  // namespace ortavine::updater
