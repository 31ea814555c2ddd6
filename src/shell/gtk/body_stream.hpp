// A GInputStream that reads a scheme response's BodySource, so WebKit pulls the body in chunks
// (on GIO's worker threads) instead of the shell holding it whole.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "shell/scheme.hpp"

namespace ortavine::shell::gtk {

// A new stream (full reference) that owns `source`; a null source gives an empty stream.
GInputStream* new_body_stream(std::unique_ptr<BodySource> source);

}  // namespace ortavine::shell::gtk
