/*
 * Opens the two EGL displays the GPU device draws on, each kept in function statics behind its own
 * mutex so that concurrent callers share one initialised display. The surfaceless display is made
 * on the first successful call and then returned as it is. The X11 display is made again whenever
 * X11Connection reports a connection other than the one it was made on. Both go through
 * Initialise, which turns a missing display or a failed eglInitialize into a result from the EGL
 * error.
 */
#include "platform/gpu/linux/egl_displays.h"

#include <EGL/eglext.h>

#include <mutex>

#include "platform/gpu/linux/egl_context.h"
#include "platform/gpu/linux/x11_windows.h"

namespace ovix::platform {

namespace {

// out is written only on success, so after a failure the cached display stays as it was and the
// next call tries again.
HRESULT Initialise(EGLDisplay display, EGLDisplay& out) {
  if (display == EGL_NO_DISPLAY) return HrFromEglError(eglGetError());
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return HrFromEglError(eglGetError());
  out = display;
  return S_OK;
}

}  // namespace

HRESULT SurfacelessEglDisplay(EGLDisplay& out) {
  static std::mutex lock;
  static EGLDisplay display = EGL_NO_DISPLAY;
  std::lock_guard guard(lock);
  if (display == EGL_NO_DISPLAY) {
    HRESULT hr = Initialise(eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr), display);
    if (Failed(hr)) return hr;
  }
  out = display;
  return S_OK;
}

HRESULT X11EglDisplay(EGLDisplay& out) {
  static std::mutex lock;
  static EGLDisplay display = EGL_NO_DISPLAY;
  static xcb_connection_t* displayConnection = nullptr;
  std::lock_guard guard(lock);
  int screen = 0;
  xcb_connection_t* connection = X11Connection(&screen);
  if (!connection) return E_FAIL;
  // A server that went away and came back is a new connection: the old
  // display stays with the contexts made on it, new ones go to the new.
  if (display == EGL_NO_DISPLAY || connection != displayConnection) {
    const EGLAttrib attribs[] = {EGL_PLATFORM_XCB_SCREEN_EXT, screen, EGL_NONE};
    EGLDisplay fresh = EGL_NO_DISPLAY;
    // The new display goes into a local first, so a failure keeps the previous display and its
    // connection as they were.
    HRESULT hr = Initialise(eglGetPlatformDisplay(EGL_PLATFORM_XCB_EXT, connection, attribs), fresh);
    if (Failed(hr)) return hr;
    display = fresh;
    displayConnection = connection;
  }
  out = display;
  return S_OK;
}

}  // namespace ovix::platform
