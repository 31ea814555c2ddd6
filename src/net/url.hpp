// Web addresses as browsers and HTTP clients read them: an absolute http or https URL parsed and
// written back in its canonical form, so a manifest path becomes the address the server expects.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace ortavine::net {

// Parses an absolute http(s) URL by the WHATWG URL rules for special schemes and returns its
// serialisation: tabs and newlines are dropped, "\" counts as "/", "." and ".." segments are
// resolved, "?" begins the query and "#" the fragment, characters a path, query or fragment can't
// hold (a space, say) are percent-encoded, existing %XX escapes stay, and a default port is dropped.
// The host is read as browsers read it: percent-decoded and lowercased, an IPv4 address in any of
// its forms (hex, octal, fewer parts, a trailing dot) written as four decimals, an IPv6 address
// written in its compressed form. International names (also as "xn--" labels) and credentials in
// the authority are refused, since no address the launcher builds has them; an empty user name and
// password are dropped.
Result<std::string> parse_url(std::string_view input);

}  // namespace ortavine::net
