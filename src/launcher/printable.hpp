// Which characters the cache report shows as they are, and which it writes as \u{...}: a table made
// at build time from the Unicode Character Database, the same on every platform.
#pragma once

namespace ortavine::launcher {

// False for unassigned code points, controls, format characters, surrogates, private use, every
// separator but the plain space, and combining marks of every kind (spacing ones included).
bool printable(char32_t c);

}  // namespace ortavine::launcher
