// Windows of the X server named by DISPLAY, queried over the library's own
// xcb connection. The connection opens on first use; a server that cannot be
// reached is logged once and asked again at most every 2,000 ms, so the
// per-frame queries stay cheap without a display.
//
// Every query asks the server with a checked reply: a window that is gone is
// an error reply read here, never an Xlib error handler of the process.
#pragma once

#include "platform/gpu/window_system.h"

struct xcb_connection_t;

namespace ovix::platform {

// Owns any non-zero handle whose value fits an X resource id (29 bits).
WindowSystem& X11WindowSystem();

// The library's connection and its default screen number, for the GPU
// backend's window surfaces; null when no X server can be reached. The
// connection stays open until the process ends (surfaces made on it may
// outlive any caller). Thread-safe.
xcb_connection_t* X11Connection(int* screen);

}  // namespace ovix::platform
