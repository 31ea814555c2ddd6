#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace ortavine::net {

namespace {

enum class Part { Path, Query, Fragment };

bool needs_escape(unsigned char c, Part part) {
  if (c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>') return true;
  switch (part) {
    case Part::Path:
      return c == '#' || c == '?' || c == '`' || c == '{' || c == '}';
    case Part::Query:
      return c == '#' || c == '\'';
    case Part::Fragment:
      return c == '`';
  }
  return false;
}

void append_escaped(std::string& out, std::string_view text, Part part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c, part)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_lower(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
         equals_lower(segment, "%2e%2e");
}

bool forbidden_in_host(unsigned char c) {
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c >= 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

Result<std::string> parse_host(std::string_view host) {
  if (host.empty()) return Error("empty host");
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return Error("invalid IPv6 address");
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return Error("invalid IPv6 address");
      }
    }
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  }
  std::string out;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    if (forbidden_in_host(c)) return Error("invalid domain character");
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

Result<std::string> parse_url(std::string_view input) {
  // Outer C0 controls and spaces go; tabs and newlines inside vanish wherever they are.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view rest = text;

  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error("relative URL without a base");
  std::string scheme(rest.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https" && scheme != "http") return Error("unsupported scheme");
  rest.remove_prefix(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  if (authority.find('@') != std::string_view::npos) return Error("credentials in the address");

  std::string_view host_text = authority;
  std::string_view port_text;
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return Error(host.error());

  std::string out = scheme + "://" + *host;
  if (!port_text.empty()) {
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return Error("invalid port number");
    }
    const unsigned long default_port = scheme == "https" ? 443 : 80;
    if (port != default_port) out += ":" + std::to_string(port);
  }

  const auto path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);

  std::vector<std::string> segments;
  for (;;) {
    const auto end = path.find_first_of("/\\");
    const bool last = end == std::string_view::npos;
    const std::string_view segment = path.substr(0, end);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string escaped;
      append_escaped(escaped, segment, Part::Path);
      segments.push_back(std::move(escaped));
    }
    if (last) break;
    path.remove_prefix(end + 1);
  }
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }

  if (!rest.empty() && rest.front() == '?') {
    const auto query_end = rest.find('#');
    out += '?';
    append_escaped(
        out, rest.substr(1, query_end == std::string_view::npos ? std::string_view::npos : query_end - 1),
        Part::Query);
    rest.remove_prefix(query_end == std::string_view::npos ? rest.size() : query_end);
  }
  if (!rest.empty() && rest.front() == '#') {
    out += '#';
    append_escaped(out, rest.substr(1), Part::Fragment);
  }
  return out;
}

}  // namespace ortavine::net
