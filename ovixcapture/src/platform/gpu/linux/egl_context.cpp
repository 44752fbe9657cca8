/*
 * Wraps one EGL display, surface and context: it maps EGL errors to result codes, binds and
 * unbinds the context on the calling thread, and frees GL object names. A name released while the
 * context is not current on the calling thread is queued under deferredLock_ and freed by the next
 * successful MakeCurrent, or with the context's destruction.
 */
#include "platform/gpu/linux/egl_context.h"

#include <string>

#include "platform/gpu/gpu_device.h"

namespace ovix::platform {

// Lost-context and surface or window errors all become DXGI_ERROR_DEVICE_REMOVED, so callers treat
// them as a lost device; unlisted codes become E_FAIL.
HRESULT HrFromEglError(EGLint error) {
  switch (error) {
    case EGL_SUCCESS: return S_OK;
    case EGL_CONTEXT_LOST:
    case EGL_BAD_SURFACE:
    case EGL_BAD_NATIVE_WINDOW:
    case EGL_BAD_CURRENT_SURFACE: return DXGI_ERROR_DEVICE_REMOVED;
    case EGL_BAD_ALLOC: return E_OUTOFMEMORY;
    default: return E_FAIL;
  }
}

EglContext::~EglContext() {
  if (IsCurrent()) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  // Destroying the context frees every name still in it, the deferred ones
  // included.
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
}

HRESULT EglContext::MakeCurrent() {
  if (!eglMakeCurrent(display_, surface_, surface_, context_)) return HrFromEglError(eglGetError());
  // Queued names are freed only after binding succeeds, since GL deletes act on the current
  // context.
  std::vector<std::pair<GlName, GLuint>> names;
  {
    std::lock_guard lock(deferredLock_);
    // Swapping keeps the lock brief; names deferred meanwhile land in the emptied list.
    names.swap(deferred_);
  }
  for (const auto& [kind, name] : names) FreeNow(kind, name);
  return S_OK;
}

void EglContext::ReleaseCurrent() {
  if (IsCurrent()) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void EglContext::Delete(GlName kind, GLuint name) {
  if (IsCurrent()) {
    FreeNow(kind, name);
    return;
  }
  std::lock_guard lock(deferredLock_);
  deferred_.emplace_back(kind, name);
}

void EglContext::FreeNow(GlName kind, GLuint name) {
  switch (kind) {
    case GlName::Texture: glDeleteTextures(1, &name); break;
    case GlName::Framebuffer: glDeleteFramebuffers(1, &name); break;
    case GlName::Sampler: glDeleteSamplers(1, &name); break;
    case GlName::Buffer: glDeleteBuffers(1, &name); break;
    case GlName::Program: glDeleteProgram(name); break;
    case GlName::Shader: glDeleteShader(name); break;
  }
}

// known caches the answer across calls: negative means not yet asked, then 1 or 0.
bool EglContext::HasExtension(const char* name, int& known) {
  if (known < 0) {
    // The list is names each followed by a blank (the last one may not be).
    const char* ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    std::string list = ext ? std::string(ext) + " " : std::string();
    known = list.find(name) != std::string::npos ? 1 : 0;
  }
  return known == 1;
}

}  // namespace ovix::platform
