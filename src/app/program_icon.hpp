// The program's icon, the 144 x 144 PNG picture that every window shows by default; the source
// behind this header is generated from icons/icon.png at build time.
#pragma once

#include <span>

namespace ortavine::app {

std::span<const unsigned char> program_icon();

}  // namespace ortavine::app
