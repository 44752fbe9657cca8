// The EGL displays the library draws on: a surfaceless one for virtual
// windows and offscreen work, and one on the library's own X connection for
// X11 windows. Each is opened and initialised once and then kept for the
// life of the process: terminating a display would pull the contexts of
// every other renderer with it.
#pragma once

#include <EGL/egl.h>

#include "platform/base/hresult.h"

namespace ovix::platform {

HRESULT SurfacelessEglDisplay(EGLDisplay& out);
HRESULT X11EglDisplay(EGLDisplay& out);

}  // namespace ovix::platform
