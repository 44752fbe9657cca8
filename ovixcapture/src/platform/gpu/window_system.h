// The window queries a renderer makes each frame: does the window it was
// given still exist, and what is its client size. A window handle is an X11
// window id cast to a pointer, or the handle of a virtual window (tests).
#pragma once

#include <cstdint>

namespace ovix::platform {

struct WindowSize {
  int width = 0;
  int height = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Whether the handle belongs to this window system at all.
  virtual bool Owns(void* window) = 0;
  virtual bool Exists(void* window) = 0;
  // False when the window does not exist (any more).
  virtual bool ClientSize(void* window, WindowSize& size) = 0;
};

// Virtual windows first (an exact handle match), then X11 for anything else.
WindowSystem* WindowSystemFor(void* window);
bool WindowExists(void* window);
bool WindowClientSize(void* window, WindowSize& size);

}  // namespace ovix::platform
