/*
 * Opens a private XCB connection and creates a black, override-redirect top-level window of the
 * requested size on the screen that xcb_connect reports. It then waits up to ten seconds for the
 * window's MapNotify. Failures are stored in error_ rather than thrown, and the destructor
 * destroys the window and disconnects.
 */
#include "x11_pane.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

namespace ovix::demo::test {

X11Pane::X11Pane(int width, int height) {
  int screenNumber = 0;
  conn_ = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(conn_)) {
    const char* display = std::getenv("DISPLAY");
    error_ = "no X server at DISPLAY=" + std::string(display ? display : "(unset)") +
             " (run under scripts/with_xvfb.sh)";
    return;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Advances the roots iterator screenNumber times to reach the screen that xcb_connect chose.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;
  id_ = xcb_generate_id(conn_);
  // The values follow the bit order of the mask: the background pixel, then override redirect set
  // to 1 so no window manager intervenes, then an event mask whose structure events include
  // MapNotify.
  const uint32_t values[] = {screen->black_pixel, 1, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn_, id_);
  xcb_flush(conn_);
  // Mapped before the renderer asks for its size.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      // Masking with 0x7F drops the bit that marks events sent through SendEvent, so those compare
      // equal too.
      const bool mapped = (ev->response_type & 0x7F) == XCB_MAP_NOTIFY;
      std::free(ev);
      if (mapped) return;
    }
    pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    // Sleeps until the connection has input or 100 ms pass, so the wait does not spin.
    poll(&pfd, 1, 100);
  }
  error_ = "the pane window was not mapped";
}

X11Pane::~X11Pane() {
  // conn_ is non-null even after a failed connect, so that connection is still released. id_ stays
  // 0 then, and no window is destroyed.
  if (conn_) {
    if (id_) xcb_destroy_window(conn_, id_);
    xcb_flush(conn_);
    xcb_disconnect(conn_);
  }
}

}  // namespace ovix::demo::test
