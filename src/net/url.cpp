/*
 * Turns the text of an http or https address into one canonical string, or into an error that says
 * why it was refused. parse_url cuts the text from left to right (scheme, authority, path, query,
 * fragment) and appends each finished part to its output. The host goes through parse_host, which
 * decodes and lowercases names and hands number-like hosts to parse_ipv4 and bracketed ones to
 * parse_ipv6. Path, query and fragment go through append_escaped, where a Part selects the
 * characters to encode. The helpers share no state, and the first error ends the parse.
 */
#include "net/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace ortavine::net {

namespace {

enum class Part { Path, Query, Fragment };

// A '%' is not listed for any part, so an existing %XX passes unchanged instead of becoming %25XX.
// The sets differ by part: a '?' would end a path but is ordinary inside a query.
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

// Works byte by byte, so a UTF-8 character becomes one escape per byte: the bytes C3 A9 come out
// as %C3%A9. The cast to unsigned keeps the table index from going negative where char is signed.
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

// Only `text` is folded, so `lower` must already be lowercase.
bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_lower(segment, "%2e"); }

// Path segments are not percent-decoded, so the escaped spellings of a dot have to be matched
// here; otherwise "a/%2E%2e/b" would keep its middle segment instead of resolving to "b".
bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_lower(segment, ".%2e") || equals_lower(segment, "%2e.") ||
         equals_lower(segment, "%2e%2e");
}

// Tested after percent-decoding, so a '%' found here either began no valid escape or was itself
// written as %25; both make the host invalid.
bool forbidden_in_domain(unsigned char c) {
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return c <= 0x20 || c >= 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied as it stands. The text is decoded once only, so
// "%2541" gives "%41" and not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Yields at least one part, so callers may use back() unchecked: an empty text gives one empty
// part, and "a." gives "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (leading 0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" has no digits left after this and counts as 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    // hex_value also accepts letters, so the radix test is what refuses an 'a' in a decimal part
    // or an 8 in an octal one: "08" is no number.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; keep it from wrapping
  }
  return value;
}

// Whether the host is meant as an IPv4 address: its last part is a number.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even where ipv4_number would refuse them: a host ending in ".09" goes
  // to parse_ipv4 and fails there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return Error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  }
  // With n parts, the last one covers the remaining 5 - n bytes. For "127.1" the limit is 2^24 and
  // the address is 1 + (127 << 24), written as 127.0.0.1. The cap of four parts above keeps the
  // shift from reaching zero.
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return Error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Fills `address` from the left, `piece` being the next index to write. A "::" takes up one piece,
// left at zero, and `compress` remembers the index after it; once the end is reached, the pieces
// read since then are moved to the right end.
Result<std::string> parse_ipv6(std::string_view input) {
  const auto invalid = [] { return Result<std::string>(Error(std::string("invalid IPv6 address"))); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end as a NUL, which is neither a hex digit nor a separator, so the look-ahead
  // below needs no bounds checks of its own.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid();
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return invalid();
    if (at(p) == ':') {
      if (compress) return invalid();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The last 32 bits written as an IPv4 address.
      if (length == 0 || piece > 6) return invalid();
      p -= length;
      int seen = 0;
      while (p < input.size()) {
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return invalid();
          ++p;
        }
        if (at(p) < '0' || at(p) > '9') return invalid();
        int number = -1;
        while (at(p) >= '0' && at(p) <= '9') {
          if (number == 0) return invalid();  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (at(p) - '0');
          if (number > 255) return invalid();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return invalid();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A lone ':' at the end is refused ("1:"), while "1::" passes because a second colon follows
      // the first.
      if (p >= input.size()) return invalid();
    } else if (p < input.size()) {
      return invalid();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "1::2" the pieces are 1, 0, 2 with `compress` at 2, so one swap exchanges address[2]
    // with address[7]. The gap fills with zeros because the array started out zeroed.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  // The canonical form: lowercase hex without leading zeros, the first longest run of two or more
  // zero pieces written as "::".
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before a later run has already written its own ':', so one more completes the
      // "::"; a run at the very start has to write both.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string digits;
    // The test for empty digits makes a zero piece print as "0".
    for (unsigned v = address[i]; v != 0 || digits.empty(); v >>= 4)
      digits.insert(digits.begin(), hex[v & 0xf]);
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view host) {
  if (host.empty()) return Error("empty host");
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return Error("invalid IPv6 address");
    return parse_ipv6(host.substr(1, host.size() - 2));
  }
  std::string domain = percent_decode(host);
  std::transform(domain.begin(), domain.end(), domain.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const auto label : split_dots(domain)) {
    if (label.starts_with("xn--")) return Error("international domain names are not supported");
  }
  for (const char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Error("international domain names are not supported");
    if (forbidden_in_domain(c)) return Error("invalid domain character");
  }
  if (domain.empty()) return Error("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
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
  std::string_view host_text = authority;
  // An empty user name and password are no credentials and vanish; any other are refused.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // The last '@' splits the authority, so an earlier one counts as part of the user information.
    const auto userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return Error("credentials in the address");
    host_text = authority.substr(at + 1);
  }
  const std::string_view host_and_port = host_text;
  std::string_view port_text;
  const auto port_colon = host_and_port.rfind(':');
  // A colon with a ']' somewhere after it belongs to an IPv6 address: "[::1]" has no port, while
  // "[::1]:8080" has one.
  if (port_colon != std::string_view::npos && host_and_port.find(']', port_colon) == std::string_view::npos) {
    host_text = host_and_port.substr(0, port_colon);
    port_text = host_and_port.substr(port_colon + 1);
  }
  auto host = parse_host(host_text);
  if (!host) return Error(host.error());

  std::string out = scheme + "://" + *host;
  if (!port_text.empty()) {
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The end test refuses trailing characters, as in "80a". Leading zeros are accepted, so "0443"
    // is the default port of https and is dropped.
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
      // A ".." with nothing left to remove is ignored, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end still leaves a trailing slash: "/a/b/.." becomes "/a/", not "/a".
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
    // This index counts the '?' that the copy skips, hence the length query_end - 1. An empty
    // query keeps its '?'.
    const auto query_end = rest.find('#');
    out += '?';
    append_escaped(
        out, rest.substr(1, query_end == std::string_view::npos ? std::string_view::npos : query_end - 1),
        Part::Query);
    rest.remove_prefix(query_end == std::string_view::npos ? rest.size() : query_end);
  }
  // The fragment runs to the end of the text, so a further '?' or '#' inside it stays as written.
  if (!rest.empty() && rest.front() == '#') {
    out += '#';
    append_escaped(out, rest.substr(1), Part::Fragment);
  }
  return out;
}

}  // namespace ortavine::net
