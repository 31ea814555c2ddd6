// The result of an operation whose failure is a text meant for the page.
// Every module returns Result<T>; no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>

namespace ortavine {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

}  // namespace ortavine
