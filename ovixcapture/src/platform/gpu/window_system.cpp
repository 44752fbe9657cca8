/*
 * Routes each window query to the window system that owns the handle, and answers false for a null
 * handle or one that no system claims.
 */
#include "platform/gpu/window_system.h"

#include "platform/gpu/linux/x11_windows.h"
#include "platform/gpu/virtual/virtual_windows.h"

namespace ovix::platform {

WindowSystem* WindowSystemFor(void* window) {
  if (!window) return nullptr;
  if (VirtualWindowSystem().Owns(window)) return &VirtualWindowSystem();
  // A handle above 0x1FFFFFFF but below kFirstHandle belongs to neither system and yields null.
  if (X11WindowSystem().Owns(window)) return &X11WindowSystem();
  return nullptr;
}

bool WindowExists(void* window) {
  WindowSystem* system = WindowSystemFor(window);
  return system && system->Exists(window);
}

bool WindowClientSize(void* window, WindowSize& size) {
  WindowSystem* system = WindowSystemFor(window);
  return system && system->ClientSize(window, size);
}

}  // namespace ovix::platform
