// The GPU device over OpenGL ES 3 through EGL. A device is one context; its
// swap chain is an EGL window surface for an X11 window, or an offscreen
// framebuffer for a virtual window whose presents are read back into the
// window's picture.
//
// Orientation: a texture's row 0 is its first uploaded row. Drawing into a
// texture flips the vertex stage's y (targetYSign -1) so that row 0 of the
// drawn texture is the top of the picture too, and read-back returns rows
// top first without a copy; a window's default framebuffer has its origin at
// the bottom-left, where y is left as it is.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/fault_points.h"
#include "platform/gpu/gpu_device.h"
#include "platform/gpu/linux/egl_context.h"
#include "platform/gpu/linux/egl_displays.h"
#include "platform/gpu/virtual/virtual_windows.h"

// EXT_texture_norm16's four-channel format.
#ifndef GL_RGBA16_EXT
#define GL_RGBA16_EXT 0x805B
#endif
// EXT_read_format_bgra's pixel order.
#ifndef GL_BGRA_EXT
#define GL_BGRA_EXT 0x80E1
#endif

namespace ovix::platform {

namespace {

using ContextPtr = std::shared_ptr<EglContext>;
using NamePtr = std::shared_ptr<GlObject>;

// The first error read decides the result: out of memory gives E_OUTOFMEMORY and any other kind
// gives E_FAIL. The remaining flags are only cleared, so the next check starts with no stale
// errors.
HRESULT GlResult() {
  GLenum err = glGetError();
  HRESULT hr = S_OK;
  // Drain: GL keeps one flag per error kind.
  for (; err != GL_NO_ERROR; err = glGetError())
    if (hr == S_OK) hr = err == GL_OUT_OF_MEMORY ? E_OUTOFMEMORY : E_FAIL;
  return hr;
}

// Each generated name is wrapped at once, so any early return after this point hands the name back
// through its context. The GlObject also holds the context, which keeps it alive until the last
// name is gone.
NamePtr MakeName(const ContextPtr& ctx, GlName kind, GLuint name) {
  return std::make_shared<GlObject>(ctx, kind, name);
}

// internal is the storage format passed to glTexStorage*, format and type describe the caller's
// bytes for glTexSubImage*, and bytesPerTexel drives the row-pitch arithmetic in UpdateTexture.
// For example, RGBA16 is 4 channels of 2 bytes, which gives 8.
struct UploadFormat {
  GLenum internal;
  GLenum format;
  GLenum type;
  int bytesPerTexel;
};

class GlesTexture final : public GpuTexture {
 public:
  // The GL name is shared through NamePtr with the views and render targets made from this
  // texture. Those views keep the GL texture alive after this object is destroyed.
  GlesTexture(NamePtr name, GLenum target, int w, int h, int d, GpuFormat f, UploadFormat up, bool swizzled)
      : name_(std::move(name)), target_(target), w_(w), h_(h), d_(d), format_(f), upload_(up), swizzled_(swizzled) {}
  // A window surface's back buffer: no texture of ours, drawn into through
  // the surface's own framebuffer.
  static std::unique_ptr<GlesTexture> WindowBackBuffer(int w, int h) {
    // name_ stays null, so CreateShaderResourceView, UpdateTexture and ReadBack all refuse this
    // texture with E_INVALIDARG. Only CreateRenderTargetView accepts it, through windowSurface_.
    auto t = std::make_unique<GlesTexture>(nullptr, GL_TEXTURE_2D, w, h, 1, GpuFormat::BGRA8,
                                           UploadFormat{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}, false);
    t->windowSurface_ = true;
    return t;
  }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  int Depth() const override { return d_; }
  GpuFormat Format() const override { return format_; }

  NamePtr name_;
  GLenum target_;
  int w_, h_, d_;
  GpuFormat format_;
  UploadFormat upload_;
  // Holds B, G, R, A in its R, G, B, A channels (an uploaded BGRA texture,
  // sampled through a swizzle).
  bool swizzled_;
  // Set only by WindowBackBuffer. CreateRenderTargetView uses it to produce a target on
  // framebuffer 0.
  bool windowSurface_ = false;
};

class GlesShaderView final : public GpuShaderView {
 public:
  // Holds the texture's name, not the GlesTexture, so the view stays usable after the texture
  // object is released.
  GlesShaderView(NamePtr texture, GLenum target) : texture_(std::move(texture)), target_(target) {}
  NamePtr texture_;
  GLenum target_;
};

class GlesRenderTarget final : public GpuRenderTarget {
 public:
  // flip is true for targets on our own textures and false for the window surface. DrawQuad turns
  // it into the value of targetYSign.
  GlesRenderTarget(NamePtr framebuffer, NamePtr texture, int w, int h, bool flip)
      : framebuffer_(std::move(framebuffer)), texture_(std::move(texture)), w_(w), h_(h), flip_(flip) {}
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  // 0 selects the default framebuffer, which is the window surface's own.
  GLuint Framebuffer() const { return framebuffer_ ? framebuffer_->Name() : 0; }

  NamePtr framebuffer_;  // null: the window surface's own
  NamePtr texture_;
  int w_, h_;
  bool flip_;
};

class GlesSampler final : public GpuSampler {
 public:
  explicit GlesSampler(NamePtr name) : name_(std::move(name)) {}
  NamePtr name_;
};

class GlesConstantBuffer final : public GpuConstantBuffer {
 public:
  GlesConstantBuffer(NamePtr name, size_t bytes) : name_(std::move(name)), bytes_(bytes) {}
  NamePtr name_;
  size_t bytes_;
};

class GlesBlendState final : public GpuBlendState {
 public:
  explicit GlesBlendState(bool blend) : blend_(blend) {}
  bool blend_;
};

class GlesCompiledShader final : public GpuCompiledShader {
 public:
  // CompileVertexShader fills only shader_. CompilePixelShader fills only program_ and ySign_.
  // This is why CreateVertexShader and CreatePixelShader each check just their own field.
  NamePtr shader_;   // the vertex stage
  NamePtr program_;  // a linked pixel program
  // The location of the targetYSign uniform in the linked program, or -1 when the program has
  // none. In that case DrawQuad sets nothing.
  GLint ySign_ = -1;
};

class GlesVertexShader final : public GpuVertexShader {
 public:
  explicit GlesVertexShader(NamePtr shader) : shader_(std::move(shader)) {}
  NamePtr shader_;
};

class GlesPixelShader final : public GpuPixelShader {
 public:
  GlesPixelShader(NamePtr program, GLint ySign) : program_(std::move(program)), ySign_(ySign) {}
  NamePtr program_;
  GLint ySign_;
};

// What the compiler or the linker said, without trailing NULs and newlines.
template <typename GetIv, typename GetLog>
std::string InfoLog(GLuint name, GetIv getIv, GetLog getLog) {
  // GL_INFO_LOG_LENGTH counts the terminating NUL. The string is sized to include it, and the
  // trimming loop then drops it. A zero or negative length gives an empty string.
  GLint length = 0;
  getIv(name, GL_INFO_LOG_LENGTH, &length);
  std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) getLog(name, length, nullptr, text.data());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string ShaderLog(GLuint shader) { return InfoLog(shader, glGetShaderiv, glGetShaderInfoLog); }
std::string ProgramLog(GLuint program) { return InfoLog(program, glGetProgramiv, glGetProgramInfoLog); }

// The shader is wrapped before it is compiled, so a compile failure still frees it. out is set
// only on success. On failure, message carries the compiler log, or "compile failed" when the log
// is empty.
HRESULT CompileStage(const ContextPtr& ctx, GLenum stage, const std::string& text, NamePtr& out,
                     std::string& message) {
  GLuint shader = glCreateShader(stage);
  if (!shader) {
    message = "glCreateShader failed";
    return E_FAIL;
  }
  NamePtr name = MakeName(ctx, GlName::Shader, shader);
  const char* source = text.c_str();
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    message = ShaderLog(shader);
    if (message.empty()) message = "compile failed";
    return E_FAIL;
  }
  out = std::move(name);
  return S_OK;
}

// Half floats for a device without 16-bit normalised textures.
uint16_t HalfFromUnorm16(uint16_t v) {
  // The input is scaled to [0, 1] and the float's exponent is rebiased from 127 to 15. For
  // example, v = 65535 gives f = 1.0, exponent 15 and mantissa 0, so the result is 15 << 10 =
  // 0x3C00. Because f never exceeds 1, the exponent never overflows the 5-bit field.
  const float f = static_cast<float>(v) / 65535.0f;
  if (f <= 0.0f) return 0;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFF;
  // Values below the smallest normal half shift the implicit leading bit in. For example, v = 1
  // gives f ≈ 2^-16, so exponent = -1 and 0x800000 >> 15 = 256, which is the half subnormal 256 ×
  // 2^-24 = 2^-16.
  if (exponent <= 0) return static_cast<uint16_t>((mantissa | 0x800000) >> (14 - exponent));
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  // A carry out of the mantissa runs into the exponent, which moves the value up to the next power
  // of two.
  if (mantissa & 0x1000) ++half;  // round to nearest
  return static_cast<uint16_t>(half);
}

// The bound framebuffer's width x height pixels, top row first (as drawn),
// into out: in B, G, R, A order when toBgra (read so where the device can,
// else swapped here), else as stored.
HRESULT ReadPixels(EglContext& ctx, int width, int height, bool toBgra, std::vector<uint8_t>& out) {
  // Rows are packed at width × 4 bytes because BeginFrame sets GL_PACK_ALIGNMENT to 1. For
  // example, 640 × 480 gives 1228800 bytes.
  out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // The extension is queried once per context and the answer is cached there.
  const bool readBgra = toBgra && ctx.HasReadBgra();
  glReadPixels(0, 0, width, height, readBgra ? GL_BGRA_EXT : GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  if (HRESULT hr = GlResult(); Failed(hr)) return hr;
  // Without the extension, bytes 0 and 2 of each pixel are swapped, which turns R, G, B, A into B,
  // G, R, A.
  if (toBgra && !readBgra)
    for (size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  return S_OK;
}

class GlesDevice;

// The back buffer of a window: either the EGL window surface's own
// framebuffer (X11) or a framebuffer of ours (virtual windows).
class GlesSwapChain final : public GpuSwapChain {
 public:
  // No back buffer exists yet. For offscreen chains, it is made by the first GetBuffer or
  // ResizeBuffers.
  GlesSwapChain(ContextPtr ctx, void* window, bool offscreen, int w, int h)
      : ctx_(std::move(ctx)), window_(window), offscreen_(offscreen), w_(w), h_(h) {}

  // For offscreen chains, a resize builds a fresh texture and framebuffer. Textures already handed
  // out by GetBuffer keep the old names alive, because they share them.
  HRESULT ResizeBuffers(int width, int height) override {
    if (HRESULT hr = FaultCheck("ResizeBuffers"); Failed(hr)) return hr;
    if (width < 1 || height < 1) return E_INVALIDARG;
    w_ = width;
    h_ = height;
    if (!offscreen_) return S_OK;  // the window surface follows the window
    return MakeOffscreen();
  }

  // Each call returns a new wrapper around the same shared texture. Its size is bw_ × bh_, the
  // size the buffer was made at, which is not necessarily the last size requested.
  HRESULT GetBuffer(std::unique_ptr<GpuTexture>& out) override {
    if (HRESULT hr = FaultCheck("GetBuffer"); Failed(hr)) return hr;
    if (!offscreen_) {
      out = GlesTexture::WindowBackBuffer(w_, h_);
      return S_OK;
    }
    if (!texture_) {
      if (HRESULT hr = MakeOffscreen(); Failed(hr)) return hr;
    }
    out = std::make_unique<GlesTexture>(texture_, GL_TEXTURE_2D, bw_, bh_, 1, GpuFormat::BGRA8,
                                        UploadFormat{GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4}, false);
    return S_OK;
  }

  // A window surface is swapped by EGL. An offscreen buffer is read back as B, G, R, A into
  // picture_ and stored as the virtual window's picture.
  HRESULT Present() override {
    if (HRESULT hr = FaultCheck("Present"); Failed(hr)) return hr;
    if (!offscreen_) {
      if (!eglSwapBuffers(ctx_->Display(), ctx_->Surface())) return HrFromEglError(eglGetError());
      return S_OK;
    }
    // No back buffer has been made yet, so there is nothing to present.
    if (!framebuffer_) return E_FAIL;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_->Name());
    if (HRESULT hr = ReadPixels(*ctx_, bw_, bh_, true, picture_); Failed(hr)) return hr;
    // The window went away under the swap chain: as a lost device.
    if (!StorePresentedPicture(window_, bw_, bh_, picture_)) return DXGI_ERROR_DEVICE_REMOVED;
    return S_OK;
  }

 private:
  // The new texture and framebuffer replace the members only once the framebuffer is complete and
  // GL reports no error. On failure the new names are dropped and the old buffer stays.
  HRESULT MakeOffscreen() {
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    NamePtr texture = MakeName(ctx_, GlName::Texture, tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The storage is immutable with a single level. A different size needs a new texture, which is
    // why a resize rebuilds both names.
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w_, h_);
    glGenFramebuffers(1, &fbo);
    NamePtr framebuffer = MakeName(ctx_, GlName::Framebuffer, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    if (status != GL_FRAMEBUFFER_COMPLETE) return E_FAIL;
    texture_ = std::move(texture);
    framebuffer_ = std::move(framebuffer);
    bw_ = w_;
    bh_ = h_;
    return S_OK;
  }

  ContextPtr ctx_;
  void* window_;
  bool offscreen_;
  int w_, h_;
  // The offscreen back buffer and the size it was made at.
  NamePtr texture_, framebuffer_;
  int bw_ = 0, bh_ = 0;
  // Reused across presents; ReadPixels resizes it to the back buffer's size.
  std::vector<uint8_t> picture_;
};

class GlesDevice final : public GpuDevice {
 public:
  // windowSurface_ tells BeginFrame whether there is a surface whose swap interval can be set.
  GlesDevice(ContextPtr ctx, bool windowSurface) : ctx_(std::move(ctx)), windowSurface_(windowSurface) {}

  // Every frame binds the context on the calling thread; per the header, binding also frees names
  // that were released meanwhile. The one-time settings run after the first successful bind,
  // because GL calls need a current context.
  HRESULT BeginFrame() override {
    if (HRESULT hr = FaultCheck("MakeCurrent"); Failed(hr)) return hr;
    HRESULT hr = ctx_->MakeCurrent();
    if (Failed(hr)) return hr;
    if (!configured_) {
      // Presenting never waits for the display.
      if (windowSurface_) eglSwapInterval(ctx_->Display(), 0);
      glDisable(GL_DITHER);
      // Alignment 1 lets uploads and read-backs use rows of exactly width × bytes per texel.
      // UpdateTexture and ReadPixels both rely on this.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      GLint major = 0, minor = 0;
      glGetIntegerv(GL_MAJOR_VERSION, &major);
      glGetIntegerv(GL_MINOR_VERSION, &minor);
      // Major and minor are packed into the top nibbles. For example, ES 3.0 gives 0x3000 and ES
      // 3.2 gives (3 << 12) | (2 << 8) = 0x3200.
      featureLevel_ = (major << 12) | (minor << 8);
      configured_ = true;
    }
    return S_OK;
  }

  int FeatureLevel() const override { return featureLevel_; }

  void EndFrame() override {
    // Queued commands are submitted before the context leaves this thread.
    glFlush();
    ctx_->ReleaseCurrent();
  }

  HRESULT CreateTexture2D(int width, int height, GpuFormat format, bool renderTarget,
                          std::unique_ptr<GpuTexture>& out) override {
    if (HRESULT hr = FaultCheck("CreateTexture2D"); Failed(hr)) return hr;
    // 16-bit normalised data is accepted only for 3D textures.
    if (width < 1 || height < 1 || format == GpuFormat::RGBA16) return E_INVALIDARG;
    const UploadFormat up = Upload(format);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    NamePtr name = MakeName(ctx_, GlName::Texture, tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexStorage2D(GL_TEXTURE_2D, 1, up.internal, width, height);
    // A BGRA8 upload is stored as RGBA8 holding the caller's B, G, R, A bytes. Swapping the red
    // and blue swizzles makes sampling return the colours in their proper places. Render targets
    // are drawn in R, G, B, A order, so they are left unswizzled. CreateRenderTargetView refuses
    // swizzled textures.
    const bool swizzled = format == GpuFormat::BGRA8 && !renderTarget;
    if (swizzled) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
    }
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    out = std::make_unique<GlesTexture>(std::move(name), GL_TEXTURE_2D, width, height, 1, format, up, swizzled);
    return S_OK;
  }

  // texels must hold size³ texels of four channels in the format's layout. For example, size 33
  // gives 33 × 33 × 33 × 4 = 143748 channel values.
  HRESULT CreateTexture3D(int size, GpuFormat format, const void* texels, std::unique_ptr<GpuTexture>& out) override {
    if (HRESULT hr = FaultCheck("CreateTexture3D"); Failed(hr)) return hr;
    if (size < 1 || !texels) return E_INVALIDARG;
    UploadFormat up = Upload(format);
    const size_t count = static_cast<size_t>(size) * static_cast<size_t>(size) * static_cast<size_t>(size) * 4;
    std::vector<uint16_t> half;
    const void* data = texels;
    // Without EXT_texture_norm16, the 16-bit data is converted to half floats and stored as
    // RGBA16F. The sampled values in [0, 1] stay close to the originals.
    if (format == GpuFormat::RGBA16 && !ctx_->HasNorm16()) {
      up = {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8};
      half.resize(count);
      const auto* in = static_cast<const uint16_t*>(texels);
      for (size_t i = 0; i < count; ++i) half[i] = HalfFromUnorm16(in[i]);
      data = half.data();
    }
    GLuint tex = 0;
    glGenTextures(1, &tex);
    NamePtr name = MakeName(ctx_, GlName::Texture, tex);
    glBindTexture(GL_TEXTURE_3D, tex);
    glTexStorage3D(GL_TEXTURE_3D, 1, up.internal, size, size, size);
    // Row length 0 makes GL read the volume as tightly packed rows of size texels.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, size, size, size, up.format, up.type, data);
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    out = std::make_unique<GlesTexture>(std::move(name), GL_TEXTURE_3D, size, size, size, format, up, false);
    return S_OK;
  }

  HRESULT CreateShaderResourceView(GpuTexture& texture, std::unique_ptr<GpuShaderView>& out) override {
    if (HRESULT hr = FaultCheck("CreateShaderResourceView"); Failed(hr)) return hr;
    auto& t = static_cast<GlesTexture&>(texture);
    // Refuses the window back buffer, which has no texture to sample.
    if (!t.name_) return E_INVALIDARG;
    out = std::make_unique<GlesShaderView>(t.name_, t.target_);
    return S_OK;
  }

  HRESULT CreateRenderTargetView(GpuTexture& texture, std::unique_ptr<GpuRenderTarget>& out) override {
    if (HRESULT hr = FaultCheck("CreateRenderTargetView"); Failed(hr)) return hr;
    auto& t = static_cast<GlesTexture&>(texture);
    if (t.windowSurface_) {
      // The window surface needs no framebuffer of ours. flip is false because its origin is
      // already at the bottom-left.
      out = std::make_unique<GlesRenderTarget>(nullptr, nullptr, t.w_, t.h_, false);
      return S_OK;
    }
    // Only 2D textures stored in R, G, B, A order can be drawn into, so 3D and swizzled textures
    // are refused.
    if (t.target_ != GL_TEXTURE_2D || t.swizzled_) return E_INVALIDARG;
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    NamePtr framebuffer = MakeName(ctx_, GlName::Framebuffer, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name_->Name(), 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    if (status != GL_FRAMEBUFFER_COMPLETE) return E_FAIL;
    // The target shares the texture's name, so it keeps drawing into the texture even after the
    // GlesTexture is released.
    out = std::make_unique<GlesRenderTarget>(std::move(framebuffer), t.name_, t.w_, t.h_, true);
    return S_OK;
  }

  HRESULT CreateSamplerState(GpuFilter filter, std::unique_ptr<GpuSampler>& out) override {
    if (HRESULT hr = FaultCheck("CreateSamplerState"); Failed(hr)) return hr;
    GLuint s = 0;
    glGenSamplers(1, &s);
    NamePtr name = MakeName(ctx_, GlName::Sampler, s);
    // Point filtering maps to GL_NEAREST, and anything else to GL_LINEAR. All three axes clamp to
    // the edge, so the same sampler also serves 3D lookups.
    const GLint f = filter == GpuFilter::Point ? GL_NEAREST : GL_LINEAR;
    glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, f);
    glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, f);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, FLT_MAX);
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    out = std::make_unique<GlesSampler>(std::move(name));
    return S_OK;
  }

  // The buffer is allocated with undefined contents and filled by UpdateConstants. It is used
  // through uniform binding point 0, which both CompilePixelShader and SetConstantBuffer use.
  HRESULT CreateConstantBuffer(size_t bytes, std::unique_ptr<GpuConstantBuffer>& out) override {
    if (HRESULT hr = FaultCheck("CreateBuffer"); Failed(hr)) return hr;
    GLuint b = 0;
    glGenBuffers(1, &b);
    NamePtr name = MakeName(ctx_, GlName::Buffer, b);
    glBindBuffer(GL_UNIFORM_BUFFER, b);
    glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_DYNAMIC_DRAW);
    if (HRESULT hr = GlResult(); Failed(hr)) return hr;
    out = std::make_unique<GlesConstantBuffer>(std::move(name), bytes);
    return S_OK;
  }

  HRESULT CreateBlendState(bool alphaBlend, std::unique_ptr<GpuBlendState>& out) override {
    if (HRESULT hr = FaultCheck("CreateBlendState"); Failed(hr)) return hr;
    // Only the flag is kept. SetBlendState turns it into GL state when the state is bound.
    out = std::make_unique<GlesBlendState>(alphaBlend);
    return S_OK;
  }

  HRESULT CompileVertexShader(const std::string& text, std::unique_ptr<GpuCompiledShader>& out,
                              std::string& message) override {
    if (HRESULT hr = FaultCheck("D3DCompile"); Failed(hr)) {
      message = "compile refused";
      return hr;
    }
    // Only the vertex stage is compiled here. No program exists until a pixel shader is linked
    // against it.
    auto compiled = std::make_unique<GlesCompiledShader>();
    if (HRESULT hr = CompileStage(ctx_, GL_VERTEX_SHADER, text, compiled->shader_, message); Failed(hr)) return hr;
    out = std::move(compiled);
    return S_OK;
  }

  // The vertex stage passed in is linked into the program, so each pixel program carries its own
  // copy of the vertex stage it was built with. The fragment shader name is freed when fragment
  // goes out of scope on return.
  HRESULT CompilePixelShader(const std::string& text, const GpuCompiledShader& vertex,
                             const GpuPixelProgramLayout& layout, std::unique_ptr<GpuCompiledShader>& out,
                             std::string& message) override {
    if (HRESULT hr = FaultCheck("D3DCompile"); Failed(hr)) {
      message = "compile refused";
      return hr;
    }
    const auto& vs = static_cast<const GlesCompiledShader&>(vertex);
    if (!vs.shader_) {
      message = "no vertex stage to link with";
      return E_INVALIDARG;
    }
    NamePtr fragment;
    if (HRESULT hr = CompileStage(ctx_, GL_FRAGMENT_SHADER, text, fragment, message); Failed(hr)) return hr;
    const GLuint program = glCreateProgram();
    if (!program) {
      message = "glCreateProgram failed";
      return E_FAIL;
    }
    NamePtr name = MakeName(ctx_, GlName::Program, program);
    glAttachShader(program, vs.shader_->Name());
    glAttachShader(program, fragment->Name());
    glLinkProgram(program);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
      message = ProgramLog(program);
      if (message.empty()) message = "link failed";
      return E_FAIL;
    }
    // Once linked, the program no longer needs its shader objects. Detaching them lets each be
    // deleted when its own NamePtr goes.
    glDetachShader(program, vs.shader_->Name());
    glDetachShader(program, fragment->Name());
    if (!layout.constantBlock.empty()) {
      const GLuint block = glGetUniformBlockIndex(program, layout.constantBlock.c_str());
      // The named uniform block is tied to binding point 0, where SetConstantBuffer binds the
      // buffer. A block the program does not use is skipped.
      if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
    }
    // glUniform1i acts on the program in use, so the program is bound while the sampler units are
    // assigned.
    glUseProgram(program);
    for (size_t unit = 0; unit < layout.textureUnits.size(); ++unit) {
      const GLint location = glGetUniformLocation(program, layout.textureUnits[unit].c_str());
      // Each sampler takes the unit of its position in the layout. For example, the second name
      // gets unit 1, matching the unit passed to SetTexture.
      if (location >= 0) glUniform1i(location, static_cast<GLint>(unit));
    }
    auto compiled = std::make_unique<GlesCompiledShader>();
    compiled->ySign_ = glGetUniformLocation(program, "targetYSign");
    // Unbinds the program after set-up. The program chosen by SetShaders is not bound again here.
    glUseProgram(0);
    if (HRESULT hr = GlResult(); Failed(hr)) {
      message = "program set-up failed";
      return hr;
    }
    compiled->program_ = std::move(name);
    out = std::move(compiled);
    return S_OK;
  }

  HRESULT CreateVertexShader(GpuCompiledShader& compiled, std::unique_ptr<GpuVertexShader>& out) override {
    if (HRESULT hr = FaultCheck("CreateVertexShader"); Failed(hr)) return hr;
    auto& c = static_cast<GlesCompiledShader&>(compiled);
    // Refuses a compiled pixel program, which has no vertex stage of its own.
    if (!c.shader_) return E_INVALIDARG;
    out = std::make_unique<GlesVertexShader>(c.shader_);
    return S_OK;
  }

  HRESULT CreatePixelShader(GpuCompiledShader& compiled, std::unique_ptr<GpuPixelShader>& out) override {
    if (HRESULT hr = FaultCheck("CreatePixelShader"); Failed(hr)) return hr;
    auto& c = static_cast<GlesCompiledShader&>(compiled);
    if (!c.program_) return E_INVALIDARG;
    out = std::make_unique<GlesPixelShader>(c.program_, c.ySign_);
    return S_OK;
  }

  // Uploads the whole texture. Uploading the window back buffer or a 3D texture is refused.
  HRESULT UpdateTexture(GpuTexture& texture, const void* data, int rowPitch) override {
    if (HRESULT hr = FaultCheck("UpdateSubresource"); Failed(hr)) return hr;
    auto& t = static_cast<GlesTexture&>(texture);
    if (!data || rowPitch < 1 || !t.name_ || t.target_ != GL_TEXTURE_2D) return E_INVALIDARG;
    const int bpp = t.upload_.bytesPerTexel;
    const size_t rowBytes = static_cast<size_t>(t.w_) * static_cast<size_t>(bpp);
    const uint8_t* src = static_cast<const uint8_t*>(data);
    // A pitch that is a whole number of texels becomes GL's row length. For example, a width of
    // 100 in RGBA8 has rowBytes 400, and a pitch of 512 gives row length 128, so GL skips 112
    // bytes at the end of each row.
    if (rowPitch % bpp == 0 && static_cast<size_t>(rowPitch) >= rowBytes) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPitch / bpp);
    } else {
      // A pitch that is no whole number of texels: repack the rows, reading
      // no more of each than the pitch holds.
      repack_.assign(rowBytes * static_cast<size_t>(t.h_), 0);
      // With a pitch of 402 for that same texture, every row copies 400 bytes. With a pitch of
      // 300, it copies 300 bytes and leaves the last 100 bytes of the row at zero.
      const size_t copy = std::min(rowBytes, static_cast<size_t>(rowPitch));
      for (int y = 0; y < t.h_; ++y)
        std::memcpy(repack_.data() + rowBytes * static_cast<size_t>(y), src + static_cast<size_t>(rowPitch) * y, copy);
      src = repack_.data();
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    glBindTexture(GL_TEXTURE_2D, t.name_->Name());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.w_, t.h_, t.upload_.format, t.upload_.type, src);
    // Resets the row length so that later uploads read tight rows again.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return GlResult();
  }

  HRESULT UpdateConstants(GpuConstantBuffer& buffer, const void* data, size_t bytes) override {
    if (HRESULT hr = FaultCheck("UpdateSubresource"); Failed(hr)) return hr;
    auto& b = static_cast<GlesConstantBuffer&>(buffer);
    // Writes from offset 0. A smaller update changes only the first bytes, and the rest keep their
    // previous contents.
    if (!data || bytes > b.bytes_) return E_INVALIDARG;
    glBindBuffer(GL_UNIFORM_BUFFER, b.name_->Name());
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
    return GlResult();
  }

  void ClearRenderTarget(GpuRenderTarget& target, const float rgba[4]) override {
    auto& t = static_cast<GlesRenderTarget&>(target);
    glBindFramebuffer(GL_FRAMEBUFFER, t.Framebuffer());
    // With scissoring off, the clear covers the whole target.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    // Restores the framebuffer chosen by SetRenderTarget, so clearing another target does not
    // change where DrawQuad draws.
    RebindTarget();
  }

  // The bound target is remembered by its names, not by the view: a view
  // released after it was bound must not be touched again.
  void SetRenderTarget(GpuRenderTarget* target) override {
    // The window surface target has a null framebuffer but still counts as a target, which is why
    // hasTarget_ is kept apart from targetFramebuffer_. Holding the NamePtr keeps the framebuffer
    // alive while it is bound.
    auto* t = static_cast<GlesRenderTarget*>(target);
    hasTarget_ = t != nullptr;
    targetFramebuffer_ = t ? t->framebuffer_ : nullptr;
    targetFlip_ = t && t->flip_;
    RebindTarget();
  }

  void SetViewport(int width, int height) override {
    glViewport(0, 0, width, height);
    // The depth range is set to [0, 1] whenever the viewport is set.
    glDepthRangef(0.0f, 1.0f);
  }

  void SetShaders(GpuVertexShader* vertex, GpuPixelShader* pixel) override {
    (void)vertex;  // linked into the pixel program
    auto* p = static_cast<GlesPixelShader*>(pixel);
    // The program's NamePtr is kept so the program stays alive while it is in use, even if the
    // pixel shader object is released.
    program_ = p ? p->program_ : nullptr;
    ySign_ = p ? p->ySign_ : -1;
    glUseProgram(program_ ? program_->Name() : 0);
  }

  void SetConstantBuffer(GpuConstantBuffer* buffer) override {
    auto* b = static_cast<GlesConstantBuffer*>(buffer);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, b ? b->name_->Name() : 0);
  }

  // A null view unbinds both the 2D and the 3D target, because either could be bound on that unit.
  // The active unit is returned to 0 afterwards, so texture binds made by the create and update
  // methods land on unit 0.
  void SetTexture(int unit, GpuShaderView* view, GpuSampler* sampler) override {
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    auto* v = static_cast<GlesShaderView*>(view);
    if (v) {
      glBindTexture(v->target_, v->texture_->Name());
    } else {
      glBindTexture(GL_TEXTURE_2D, 0);
      glBindTexture(GL_TEXTURE_3D, 0);
    }
    auto* s = static_cast<GlesSampler*>(sampler);
    glBindSampler(static_cast<GLuint>(unit), s ? s->name_->Name() : 0);
    glActiveTexture(GL_TEXTURE0);
  }

  void SetBlendState(GpuBlendState* state) override {
    auto* b = static_cast<GlesBlendState*>(state);
    if (b && b->blend_) {
      glEnable(GL_BLEND);
      // Colour blends as source × alpha + destination × (1 − alpha). Alpha blends as source +
      // destination × (1 − alpha).
      glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
      glDisable(GL_BLEND);
    }
  }

  HRESULT DrawQuad() override {
    if (HRESULT hr = FaultCheck("Draw"); Failed(hr)) return hr;
    // E_UNEXPECTED when no pixel shader or no render target has been set.
    if (!program_ || !hasTarget_) return E_UNEXPECTED;
    // For a texture target the sign is -1, which flips y so that row 0 is the top. For the window
    // surface it is +1.
    if (ySign_ >= 0) glUniform1f(ySign_, targetFlip_ ? -1.0f : 1.0f);
    // Four vertices are drawn as a triangle strip. No vertex buffer is bound here.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    return GlResult();
  }

  HRESULT ReadBack(GpuTexture& texture, std::vector<uint8_t>& bgra) override {
    if (HRESULT hr = FaultCheck("ReadBack"); Failed(hr)) return hr;
    auto& t = static_cast<GlesTexture&>(texture);
    if (!t.name_ || t.target_ != GL_TEXTURE_2D || (t.format_ != GpuFormat::BGRA8 && t.format_ != GpuFormat::RGBA8))
      return E_INVALIDARG;
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    // A temporary framebuffer whose GlObject frees it through the context on every return path.
    GlObject framebuffer(ctx_, GlName::Framebuffer, fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.name_->Name(), 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      // Clears the error flags so that the next GlResult does not report this failure.
      GlResult();
      RebindTarget();
      return E_FAIL;
    }
    // A render target stores R, G, B, A; a swizzled upload stores B, G, R, A.
    const HRESULT hr = ReadPixels(*ctx_, t.w_, t.h_, !t.swizzled_ && t.format_ == GpuFormat::BGRA8, bgra);
    // Restores the framebuffer chosen by SetRenderTarget after the temporary one.
    RebindTarget();
    return hr;
  }

 private:
  UploadFormat Upload(GpuFormat format) {
    switch (format) {
      case GpuFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1};
      case GpuFormat::RG8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2};
      case GpuFormat::RGBA8:
      case GpuFormat::BGRA8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
      case GpuFormat::RGBA16: return {GL_RGBA16_EXT, GL_RGBA, GL_UNSIGNED_SHORT, 8};
    }
    // A value outside the switch falls back to the RGBA8 layout.
    return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4};
  }

  ContextPtr ctx_;
  bool windowSurface_;
  // Framebuffer 0 is the window surface's own. This is also what is bound when no target is set.
  void RebindTarget() { glBindFramebuffer(GL_FRAMEBUFFER, targetFramebuffer_ ? targetFramebuffer_->Name() : 0); }

  bool configured_ = false;
  int featureLevel_ = 0;
  bool hasTarget_ = false;
  NamePtr targetFramebuffer_;  // null: the window surface's own
  bool targetFlip_ = false;
  NamePtr program_;
  GLint ySign_ = -1;
  std::vector<uint8_t> repack_;
};

}  // namespace

HRESULT CreateDeviceAndSwapChain(void* window, int width, int height, std::unique_ptr<GpuDevice>& device,
                                 std::unique_ptr<GpuSwapChain>& swapChain) {
  // The checks run before any EGL call, so a refused request leaves nothing to clean up.
  if (HRESULT hr = FaultCheck("D3D11CreateDeviceAndSwapChain"); Failed(hr)) return hr;
  if (!window || width < 1 || height < 1) return E_INVALIDARG;
  // EGL's current API is per thread, so ES must be bound on this thread before the context is
  // created.
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return HrFromEglError(eglGetError());
  const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
  const bool offscreen = VirtualWindowSystem().Owns(window);
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  if (offscreen) {
    if (HRESULT hr = SurfacelessEglDisplay(display); Failed(hr)) return hr;
    // The surfaceless context is made without a config or a surface. The swap chain draws into a
    // framebuffer of its own instead.
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) return HrFromEglError(eglGetError());
  } else {
    if (HRESULT hr = X11EglDisplay(display); Failed(hr)) return hr;
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
                                    EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // The first matching config is taken. It needs 8-bit red, green and blue and a window surface
    // that ES 3 can render to.
    if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1) return E_FAIL;
    // The window handle carries the X window id in its low 32 bits. The XCB platform expects a
    // pointer to that id.
    uint32_t xid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    surface = eglCreatePlatformWindowSurface(display, config, &xid, nullptr);
    if (surface == EGL_NO_SURFACE) return HrFromEglError(eglGetError());
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) {
      const HRESULT hr = HrFromEglError(eglGetError());
      eglDestroySurface(display, surface);
      return hr;
    }
  }
  auto ctx = std::make_shared<EglContext>(display, context, surface);
  auto gles = std::make_unique<GlesDevice>(ctx, !offscreen);
  // The first BeginFrame binds the context and applies the one-time settings before the device is
  // handed out. The context stays current on this thread when the call returns.
  if (HRESULT hr = gles->BeginFrame(); Failed(hr)) return hr;
  // The device and the swap chain share one EglContext. It lives until both, and every name made
  // from them, are gone.
  swapChain = std::make_unique<GlesSwapChain>(ctx, window, offscreen, width, height);
  device = std::move(gles);
  return S_OK;
}

}  // namespace ovix::platform
