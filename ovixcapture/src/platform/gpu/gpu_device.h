// The GPU device a renderer draws with: a device bound to one window's swap
// chain, 2D and 3D textures, views to sample them and to render into them,
// sampler states, a 64-byte constant block, pixel programs compiled from
// text the library keeps, blend state, a full-target quad, read-back and a
// present that never waits for the display.
//
// Every call returns a result code with the meanings the log lines print
// (S_OK, E_FAIL, E_OUTOFMEMORY, DXGI_ERROR_DEVICE_REMOVED, ...), and each asks
// the fault points under its own name, so tests can fail any of them.
//
// Threads: a device may be used from any thread, one at a time. Work on it
// happens between BeginFrame and EndFrame on the same thread; objects made
// from it may be released on any thread at any time (what a thread without
// the device releases is freed the next time the device is bound, or with
// the device).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hresult.h"

namespace ovix::platform {

// A present whose frame was not shown because the display was still busy.
inline constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = MakeHr(0x887A000Au);

enum class GpuFormat {
  R8,      // one 8-bit normalised channel
  RG8,     // two
  RGBA8,   // four, in memory order R, G, B, A
  BGRA8,   // four, in memory order B, G, R, A (sampled as R, G, B, A)
  RGBA16,  // four 16-bit normalised channels (or the nearest format the device filters linearly)
};

enum class GpuFilter { Point, Linear };

class GpuTexture {
 public:
  virtual ~GpuTexture() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual int Depth() const = 0;  // 1 for a 2D texture
  virtual GpuFormat Format() const = 0;
};

// A texture bound for sampling.
class GpuShaderView {
 public:
  virtual ~GpuShaderView() = default;
};

// A texture or a swap chain's back buffer bound for drawing into. Row 0 of
// what is drawn is the top of the picture, for either kind.
class GpuRenderTarget {
 public:
  virtual ~GpuRenderTarget() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

class GpuSampler {
 public:
  virtual ~GpuSampler() = default;
};

class GpuConstantBuffer {
 public:
  virtual ~GpuConstantBuffer() = default;
};

class GpuBlendState {
 public:
  virtual ~GpuBlendState() = default;
};

// A compiled shader stage (vertex) or a compiled pixel program linked with
// its vertex stage, before the device objects are made from it.
class GpuCompiledShader {
 public:
  virtual ~GpuCompiledShader() = default;
};

class GpuVertexShader {
 public:
  virtual ~GpuVertexShader() = default;
};

class GpuPixelShader {
 public:
  virtual ~GpuPixelShader() = default;
};

// What a pixel program needs bound by name: its 64-byte constant block and
// its samplers in texture-unit order (unit 0 first).
struct GpuPixelProgramLayout {
  std::string constantBlock;
  std::vector<std::string> textureUnits;
};

class GpuSwapChain {
 public:
  virtual ~GpuSwapChain() = default;
  // The back buffer follows the window: new size, same format and count.
  virtual HRESULT ResizeBuffers(int width, int height) = 0;
  // The back buffer, to make a render-target view of (its size is the
  // size of the last ResizeBuffers, or of creation).
  virtual HRESULT GetBuffer(std::unique_ptr<GpuTexture>& backBuffer) = 0;
  // Shows the back buffer without waiting for the display. S_OK,
  // DXGI_ERROR_WAS_STILL_DRAWING (not shown), DXGI_ERROR_DEVICE_REMOVED or
  // DXGI_ERROR_DEVICE_RESET (the device is gone), or another failure.
  virtual HRESULT Present() = 0;
};

class GpuDevice {
 public:
  virtual ~GpuDevice() = default;

  // Binds the device (and its swap chain's surface) to the calling thread
  // for the work that follows, and unbinds it. A lost device fails with
  // DXGI_ERROR_DEVICE_REMOVED.
  virtual HRESULT BeginFrame() = 0;
  virtual void EndFrame() = 0;
  // The device's level, encoded as major << 12 | minor << 8 of its API.
  virtual int FeatureLevel() const = 0;

  virtual HRESULT CreateTexture2D(int width, int height, GpuFormat format, bool renderTarget,
                                  std::unique_ptr<GpuTexture>& out) = 0;
  // texels: depth slices of height rows of width texels, packed.
  virtual HRESULT CreateTexture3D(int size, GpuFormat format, const void* texels,
                                  std::unique_ptr<GpuTexture>& out) = 0;
  virtual HRESULT CreateShaderResourceView(GpuTexture& texture, std::unique_ptr<GpuShaderView>& out) = 0;
  virtual HRESULT CreateRenderTargetView(GpuTexture& texture, std::unique_ptr<GpuRenderTarget>& out) = 0;
  virtual HRESULT CreateSamplerState(GpuFilter filter, std::unique_ptr<GpuSampler>& out) = 0;
  virtual HRESULT CreateConstantBuffer(size_t bytes, std::unique_ptr<GpuConstantBuffer>& out) = 0;
  virtual HRESULT CreateBlendState(bool alphaBlend, std::unique_ptr<GpuBlendState>& out) = 0;
  // Compiles the vertex stage from its text (GLSL ES 3.00); on failure,
  // message holds what the compiler said. The vertex program declares
  // `uniform float targetYSign;`, which the device sets for each target so
  // that row 0 is the top of the picture in a window and in a texture alike.
  virtual HRESULT CompileVertexShader(const std::string& text, std::unique_ptr<GpuCompiledShader>& out,
                                      std::string& message) = 0;
  // Compiles a pixel program and links it with the vertex stage; on
  // failure, message holds what the compiler or the linker said.
  virtual HRESULT CompilePixelShader(const std::string& text, const GpuCompiledShader& vertex,
                                     const GpuPixelProgramLayout& layout, std::unique_ptr<GpuCompiledShader>& out,
                                     std::string& message) = 0;
  virtual HRESULT CreateVertexShader(GpuCompiledShader& compiled, std::unique_ptr<GpuVertexShader>& out) = 0;
  virtual HRESULT CreatePixelShader(GpuCompiledShader& compiled, std::unique_ptr<GpuPixelShader>& out) = 0;

  // Whole-texture upload of a 2D texture; rowPitch in bytes.
  virtual HRESULT UpdateTexture(GpuTexture& texture, const void* data, int rowPitch) = 0;
  virtual HRESULT UpdateConstants(GpuConstantBuffer& buffer, const void* data, size_t bytes) = 0;

  // The draw state. Unbound units sample nothing.
  virtual void ClearRenderTarget(GpuRenderTarget& target, const float rgba[4]) = 0;
  virtual void SetRenderTarget(GpuRenderTarget* target) = 0;
  virtual void SetViewport(int width, int height) = 0;
  virtual void SetShaders(GpuVertexShader* vertex, GpuPixelShader* pixel) = 0;
  virtual void SetConstantBuffer(GpuConstantBuffer* buffer) = 0;
  virtual void SetTexture(int unit, GpuShaderView* view, GpuSampler* sampler) = 0;
  virtual void SetBlendState(GpuBlendState* state) = 0;
  // The full-target quad: a triangle strip of four vertices made by the
  // vertex program from the vertex index.
  virtual HRESULT DrawQuad() = 0;

  // The pixels of a 2D render-target texture as B, G, R, A rows, top row
  // first, packed.
  virtual HRESULT ReadBack(GpuTexture& texture, std::vector<uint8_t>& bgra) = 0;
};

// A device with a swap chain of two buffers of width x height for the window
// (an X11 window id, or a virtual window's handle). The new device is bound
// to the calling thread, as after BeginFrame.
HRESULT CreateDeviceAndSwapChain(void* window, int width, int height, std::unique_ptr<GpuDevice>& device,
                                 std::unique_ptr<GpuSwapChain>& swapChain);

}  // namespace ovix::platform
