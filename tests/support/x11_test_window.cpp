/*
 * Drives a real X window for the tests over its own xcb connection. The constructor connects,
 * creates an override-redirect window, maps it, waits through WaitForEvent for MapNotify, and then
 * checks that the window is viewable. Resize uses the same wait for ConfigureNotify. Each step
 * that goes wrong stores its reason through Fail, and every later operation checks alive_ first.
 * CaptureBgra reads the pixels back with GetImage and converts them through the root visual's
 * masks into BGRA, which WritePng can save as a PNG or a PPM.
 */
#include "support/x11_test_window.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#if __has_include(<stb/stb_image_write.h>)
// When stb_image_write is present, its implementation is compiled here as static functions, and
// this flag switches WritePng to the PNG branch; otherwise WritePng writes a PPM.
#define OVIX_TEST_HAS_STB_WRITE 1
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop
#endif

namespace ovix::test {
namespace {

// Long enough for a loaded sanitizer run; a server that needs more is broken.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// xcb replies, events and errors are malloc'd buffers that the caller must free, so Reply wraps
// them in a unique_ptr that calls std::free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Formats resource ids for messages, e.g. 4194305 becomes "0x400001".
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string ErrorText(const char* request, const xcb_generic_error_t* e) {
  return std::string(request) + " failed: X error " + std::to_string(e->error_code) + " resource=" +
         Hex(e->resource_id);
}

// Every request sent so far has been processed by the server.
void RoundTrip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// Searches every depth of the screen for the visual with this id, and returns nullptr when none
// matches.
const xcb_visualtype_t* FindVisual(const xcb_screen_t* screen, uint32_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == id) return v.data;
  return nullptr;
}

// The pixmap format for a depth gives the bits per pixel and the scanline padding that CaptureBgra
// needs; nullptr means the server lists no format for that depth.
const xcb_format_t* FindFormat(const xcb_setup_t* setup, int depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) return f.data;
  return nullptr;
}

// One channel of a pixel value under a visual's mask, scaled to 8 bits.
uint8_t Channel(uint32_t pixel, uint32_t mask) {
  // A zero mask would make the shift loop below run forever, so it yields 0 instead.
  if (mask == 0) return 0;
  int shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  const uint32_t max = mask >> shift;
  // Rounds to the nearest value. For the mask 0xF800, shift is 11 and max is 31; a field of 16
  // gives (16*255+15)/31 = 132, and a field of 31 gives 255.
  return static_cast<uint8_t>((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

}  // namespace

X11TestWindow::X11TestWindow(int width, int height, int x, int y) : width_(width), height_(height) {
  int screenNumber = 0;
  // With a null display name, xcb uses $DISPLAY and writes the screen number it names into
  // screenNumber.
  conn_ = xcb_connect(nullptr, &screenNumber);
  // xcb_connect returns a connection object even when it fails, so the error is read from that
  // object; conn_ stays non-null, and the destructor still disconnects it.
  if (const int err = xcb_connection_has_error(conn_); err != 0) {
    const char* display = std::getenv("DISPLAY");
    Fail("no X server at DISPLAY=" + std::string(display ? display : "(unset)") + " (xcb error " +
         std::to_string(err) + ")");
    return;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Steps forward to the screen the display named, stopping early if fewer screens are listed.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  const xcb_screen_t* screen = screens.data;
  visual_ = screen->root_visual;
  depth_ = screen->root_depth;

  id_ = xcb_generate_id(conn_);
  // The values follow the bit order of the mask: back pixel, then override-redirect (1), then the
  // event mask. STRUCTURE_NOTIFY is what delivers the MapNotify and ConfigureNotify events the
  // waits look for.
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  const uint32_t values[] = {screen->black_pixel, 1,
                             XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  const auto create = xcb_create_window_checked(
      conn_, XCB_COPY_FROM_PARENT, id_, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
      screen->root_visual, mask, values);
  // The checked request makes a creation error come back here rather than as an event.
  if (Reply<xcb_generic_error_t> e{xcb_request_check(conn_, create)}) {
    Fail(ErrorText("CreateWindow", e.get()));
    return;
  }
  // Set before mapping so that the destructor destroys the window even if the wait below fails.
  alive_ = true;
  xcb_map_window(conn_, id_);
  xcb_flush(conn_);
  if (!WaitForEvent("MapNotify", [&](const xcb_generic_event_t* ev) {
        // The top bit of response_type marks events sent with SendEvent; masking it off lets those
        // events match too.
        return (ev->response_type & 0x7F) == XCB_MAP_NOTIFY &&
               reinterpret_cast<const xcb_map_notify_event_t*>(ev)->window == id_;
      }))
    return;
  Reply<xcb_get_window_attributes_reply_t> attrs{
      xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, id_), nullptr)};
  // Construction counts as failed here, yet alive_ stays true, so the window is still destroyed
  // later.
  if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) Fail("the mapped window is not viewable");
}

X11TestWindow::~X11TestWindow() {
  // Destroy runs first so that its round trip happens while the connection is still open.
  Destroy();
  if (conn_) xcb_disconnect(conn_);
}

bool X11TestWindow::DisplayAvailable() {
  // Opens a throwaway connection only to test it; the disconnect is needed even when the
  // connection failed.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

// Returns false so that callers can write return Fail(...).
bool X11TestWindow::Fail(std::string what) {
  error_ = std::move(what);
  return false;
}

// Reads events until done(event) holds, an X error arrives or the wait limit
// passes; other events are dropped.
template <typename Done>
bool X11TestWindow::WaitForEvent(const char* what, Done done) {
  // The deadline is fixed once, so events that do not match do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    // Drains the events xcb has already queued before polling, because data already read from the
    // socket would not wake poll.
    while (Reply<xcb_generic_event_t> ev{xcb_poll_for_event(conn_)}) {
      // A response type of 0 is an X error, for example BadWindow for a request on this window.
      if (ev->response_type == 0)
        return Fail(ErrorText(what, reinterpret_cast<const xcb_generic_error_t*>(ev.get())));
      if (done(ev.get())) return true;
    }
    if (xcb_connection_has_error(conn_)) return Fail(std::string("X connection broke waiting for ") + what);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return Fail("no " + std::string(what) + " for window " + Hex(id_) + " within " +
                  std::to_string(std::chrono::milliseconds(kWaitLimit).count()) + " ms");
    pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
    // Sleeps until the socket is readable or the remaining time runs out; the loop then checks
    // everything again.
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

bool X11TestWindow::Resize(int width, int height) {
  if (!alive_) return Fail("Resize of a window that does not exist");
  // An unchanged size returns true without sending a request or waiting.
  if (width == width_ && height == height_) return true;
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  xcb_configure_window(conn_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  xcb_flush(conn_);
  const std::string what = "ConfigureNotify of " + std::to_string(width) + "x" + std::to_string(height);
  if (!WaitForEvent(what.c_str(), [&](const xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_CONFIGURE_NOTIFY) return false;
        const auto* c = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
        // Requiring the requested size skips ConfigureNotify events caused by other changes.
        return c->window == id_ && c->width == width && c->height == height;
      }))
    return false;
  width_ = width;
  height_ = height;
  return true;
}

void X11TestWindow::Destroy() {
  if (!alive_) return;
  // Cleared first so that a second Destroy, or the destructor, sends nothing; id_ keeps its value.
  alive_ = false;
  xcb_destroy_window(conn_, id_);
  RoundTrip(conn_);
}

bool X11TestWindow::FillRect(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  if (!alive_) return Fail("FillRect on a window that does not exist");
  // Allocates the colour in the first screen's default colormap. Multiplying by 257 stretches 8
  // bits to X's 16-bit range, so 255 becomes 65535.
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_alloc_color_reply_t> colour{xcb_alloc_color_reply(
      conn_, xcb_alloc_color(conn_, screens.data->default_colormap, r * 257, g * 257, b * 257), &e)};
  if (!colour) {
    Fail(e ? ErrorText("AllocColor", e) : "AllocColor failed: no reply");
    // e is freed whether or not the server sent an error, since free of null does nothing.
    std::free(e);
    return false;
  }
  const xcb_gcontext_t gc = xcb_generate_id(conn_);
  const uint32_t values[] = {colour->pixel};
  xcb_create_gc(conn_, gc, id_, XCB_GC_FOREGROUND, values);
  const xcb_rectangle_t rect{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(width),
                             static_cast<uint16_t>(height)};
  const auto fill = xcb_poly_fill_rectangle_checked(conn_, id_, gc, 1, &rect);
  // The server handles requests in order, so the fill uses the GC before this free takes effect.
  xcb_free_gc(conn_, gc);
  // xcb_request_check flushes the connection and waits for the outcome of the fill.
  if (Reply<xcb_generic_error_t> err{xcb_request_check(conn_, fill)}) return Fail(ErrorText("PolyFillRectangle", err.get()));
  return true;
}

std::vector<uint8_t> X11TestWindow::CaptureBgra() {
  if (!alive_) {
    Fail("CaptureBgra of a window that does not exist");
    return {};
  }
  const xcb_setup_t* setup = xcb_get_setup(conn_);
  const xcb_format_t* format = FindFormat(setup, depth_);
  auto screens = xcb_setup_roots_iterator(setup);
  const xcb_visualtype_t* visual = nullptr;
  // Looks up the visual on every screen until it is found, using the id taken at construction.
  for (; screens.rem && !visual; xcb_screen_next(&screens)) visual = FindVisual(screens.data, visual_);
  // Only 24-bit and 32-bit pixels are unpacked below.
  if (!format || !visual || (format->bits_per_pixel != 24 && format->bits_per_pixel != 32)) {
    Fail("CaptureBgra: unsupported pixel layout at depth " + std::to_string(depth_));
    return {};
  }
  xcb_generic_error_t* e = nullptr;
  // A Z-pixmap request with an all-ones plane mask returns whole pixels with every plane included.
  Reply<xcb_get_image_reply_t> image{xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, 0, 0, static_cast<uint16_t>(width_),
                    static_cast<uint16_t>(height_), ~0u),
      &e)};
  if (!image) {
    Fail(e ? ErrorText("GetImage", e) : "GetImage failed: no reply");
    std::free(e);
    return {};
  }
  const int bytes = format->bits_per_pixel / 8;
  const size_t pad = format->scanline_pad;
  // Rows are padded to scanline_pad bits. For example, width 5 at 24 bits with a pad of 32 gives
  // (120+31)/32*32/8 = 16 bytes per row.
  const size_t stride = (static_cast<size_t>(width_) * format->bits_per_pixel + pad - 1) / pad * pad / 8;
  const uint8_t* src = xcb_get_image_data(image.get());
  // Keeps the row loop from reading past the end of a short reply.
  if (static_cast<size_t>(xcb_get_image_data_length(image.get())) < stride * height_) {
    Fail("GetImage returned fewer bytes than " + std::to_string(width_) + "x" + std::to_string(height_));
    return {};
  }
  const bool msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  std::vector<uint8_t> out(static_cast<size_t>(width_) * height_ * 4);
  uint8_t* dst = out.data();
  for (int row = 0; row < height_; ++row) {
    const uint8_t* p = src + row * stride;
    for (int col = 0; col < width_; ++col, p += bytes, dst += 4) {
      uint32_t pixel = 0;
      for (int b = 0; b < bytes; ++b)
        pixel |= static_cast<uint32_t>(p[b]) << (8 * (msbFirst ? bytes - 1 - b : b));
      dst[0] = Channel(pixel, visual->blue_mask);
      dst[1] = Channel(pixel, visual->green_mask);
      dst[2] = Channel(pixel, visual->red_mask);
      dst[3] = 255;
    }
  }
  return out;
}

bool X11TestWindow::WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra) {
  // Rejects empty sizes and any buffer whose length is not width*height*4.
  if (width <= 0 || height <= 0 || bgra.size() != static_cast<size_t>(width) * height * 4) return false;
#ifdef OVIX_TEST_HAS_STB_WRITE
  std::vector<uint8_t> rgba(bgra.size());
  // stb takes RGBA, so B and R are swapped in each pixel.
  for (size_t i = 0; i < bgra.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  return stbi_write_png(path.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
#else
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  // A dot counts as an extension only after the last slash: "out/a.png" becomes "out/a.ppm", and
  // "out.d/a" becomes "out.d/a.ppm".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ppm = (hasExt ? path.substr(0, dot) : path) + ".ppm";
  FILE* f = std::fopen(ppm.c_str(), "wb");
  if (!f) return false;
  // The binary PPM header gives the size and a maximum value of 255; alpha is dropped from the
  // rows.
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  bool ok = true;
  for (size_t i = 0; i < bgra.size() && ok; i += 4) {
    const uint8_t rgb[3] = {bgra[i + 2], bgra[i + 1], bgra[i]};
    ok = std::fwrite(rgb, 1, 3, f) == 3;
  }
  // fclose runs even after a failed write, and both the close and every write must succeed.
  return std::fclose(f) == 0 && ok;
#endif
}

}  // namespace ovix::test
