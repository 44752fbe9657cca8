// One OpenGL ES 3 context with the surface it draws into, shared by the
// device and every object made from it: the context lives until the last of
// them is gone. An object released on a thread where the context is not
// current cannot delete its GL name there; the name waits in a list that
// the next bind frees (or the context's destruction, which frees all).
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/hresult.h"

namespace ovix::platform {

enum class GlName { Texture, Framebuffer, Sampler, Buffer, Program, Shader };

class EglContext {
 public:
  EglContext(EGLDisplay display, EGLContext context, EGLSurface surface) noexcept
      : display_(display), context_(context), surface_(surface) {}
  ~EglContext();
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  // Binds the context (with its surface, if any) to the calling thread and
  // frees the names released meanwhile; DXGI_ERROR_DEVICE_REMOVED for a
  // lost context or a surface that is gone.
  HRESULT MakeCurrent();
  void ReleaseCurrent();
  bool IsCurrent() const { return eglGetCurrentContext() == context_; }

  void Delete(GlName kind, GLuint name);

  EGLDisplay Display() const { return display_; }
  EGLSurface Surface() const { return surface_; }
  // 16-bit normalised textures (EXT_texture_norm16), and reading pixels
  // back in B, G, R, A order (EXT_read_format_bgra); asked once, bound.
  bool HasNorm16() { return HasExtension("GL_EXT_texture_norm16 ", norm16_); }
  bool HasReadBgra() { return HasExtension("GL_EXT_read_format_bgra ", readBgra_); }

 private:
  void FreeNow(GlName kind, GLuint name);
  bool HasExtension(const char* name, int& known);

  EGLDisplay display_;
  EGLContext context_;
  EGLSurface surface_;
  std::mutex deferredLock_;
  std::vector<std::pair<GlName, GLuint>> deferred_;
  int norm16_ = -1, readBgra_ = -1;
};

// An EGL failure as a result code: a lost context or a surface whose window
// is gone is the device-removed case, anything else a plain failure.
HRESULT HrFromEglError(EGLint error);

// A GL name that frees itself through its context.
class GlObject {
 public:
  GlObject(std::shared_ptr<EglContext> context, GlName kind, GLuint name)
      : context_(std::move(context)), kind_(kind), name_(name) {}
  ~GlObject() {
    if (name_) context_->Delete(kind_, name_);
  }
  GlObject(const GlObject&) = delete;
  GlObject& operator=(const GlObject&) = delete;
  GLuint Name() const { return name_; }

 private:
  std::shared_ptr<EglContext> context_;
  GlName kind_;
  GLuint name_;
};

}  // namespace ovix::platform
