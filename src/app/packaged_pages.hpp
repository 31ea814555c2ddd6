// The launcher's page files, built into the program from the UI's build output (or the minimal
// fallback page when the UI isn't built); the source behind this header is generated at build time.
#pragma once

#include "shell/packaged_files.hpp"

namespace ortavine::app {

shell::PackagedFiles packaged_pages();

}  // namespace ortavine::app
