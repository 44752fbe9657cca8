// A real top-level window on $DISPLAY for the window and renderer tests,
// made over a connection of its own (another client than the library's):
// override-redirect, so no window manager moves or decorates it, with a
// black background, mapped and viewable when construction succeeds.
//
// Its pixels are read straight from the server (GetImage), independent of
// anything drawn through GL, so they can judge what a renderer presented.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace ovix::test {

class X11TestWindow {
 public:
  // Creates the window at (x, y) of the default screen and waits until it
  // is viewable; Ok() is false and Error() says why when it is not.
  X11TestWindow(int width, int height, int x = 0, int y = 0);
  ~X11TestWindow();
  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  // Whether an X server answers at $DISPLAY.
  static bool DisplayAvailable();

  bool Ok() const { return error_.empty(); }
  // What the last failed step waited for or what the server refused.
  const std::string& Error() const { return error_; }

  // The X window id, kept after Destroy so tests can ask about the dead id.
  uint32_t Id() const { return id_; }
  void* Handle() const { return reinterpret_cast<void*>(static_cast<uintptr_t>(id_)); }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Resizes and waits until the server reports the new size.
  bool Resize(int width, int height);
  // Destroys the window; returns once the server has processed it, so any
  // client's later request sees it gone.
  void Destroy();

  // Fills a rectangle with an opaque colour by core X drawing, so captures
  // have something other than the background to show.
  bool FillRect(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);

  // The whole window as packed rows of B, G, R, A (A = 255), top row first,
  // width * 4 bytes a row; empty on failure (see Error()).
  std::vector<uint8_t> CaptureBgra();

  // Writes packed BGRA rows as a PNG (with stb_image_write), or as a binary
  // PPM with the extension replaced by ".ppm" where stb is missing.
  static bool WritePng(const std::string& path, int width, int height, const std::vector<uint8_t>& bgra);

 private:
  template <typename Done>
  bool WaitForEvent(const char* what, Done done);
  bool Fail(std::string what);

  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
  uint32_t visual_ = 0;
  int depth_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool alive_ = false;
  std::string error_;
};

}  // namespace ovix::test
