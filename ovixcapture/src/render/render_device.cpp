// The renderer's device objects: creation on the first frame with a window,
// the back buffer that follows the window's client size, draw and present,
// and the release of everything when the device is lost or creation fails.
#include <algorithm>

#include "core/log.h"
#include "core/log_tags.h"
#include "render/render_shaders.h"
#include "render/video_render.h"

namespace ovix {

using platform::GpuFilter;

namespace {

// Reinterprets the result code as unsigned so the logs' %08X prints its raw bits, a negative
// failure code as eight hex digits.
unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

// Either begins a frame on the existing device or, when any of the eight objects below is missing,
// releases whatever exists and builds the whole set again through CreateDevice. A failed
// BeginFrame empties the set, so the next call takes the rebuild path.
int OvixVideoRender::BindDevice(const platform::WindowSize& client) {
  const bool complete = device_ && swapChain_ && vertexShader_ && pixelShader_ && linearSampler_ && pointSampler_ &&
                        lutSampler_ && constants_;
  if (!complete) {
    // Everything made from the old device goes first, including frame textures, overlay, recorder
    // and pending LUT requests.
    ReleaseAll();
    return CreateDevice(client);
  }
  const HRESULT hr = device_->BeginFrame();
  if (Failed(hr)) {
    // The context is gone (or its surface): as a device lost on present,
    // everything goes and the next frame starts from scratch.
    OVIX_LOG(kTagVideoRender, "GPU device lost on bind hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

// Builds in a fixed order: device and swap chain, the vertex program, the base pixel program
// compiled against the vertex code, both program objects, three samplers, then the constant
// buffer. Any failure releases all of it, so on return the set is either complete or empty.
int OvixVideoRender::CreateDevice(const platform::WindowSize& client) {
  // Leaves the new device bound to this thread for the rest of the frame.
  HRESULT hr = platform::CreateDeviceAndSwapChain(hwnd_, client.width, client.height, device_, swapChain_);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "D3D11CreateDeviceAndSwapChain failed hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  auto fail = [this]() {
    ReleaseAll();
    return OVIX_ERR_FAILED;
  };

  // Only the base pixel program's compiled code is local; vertexCode_ is kept because later pixel
  // compiles, for shader variants and the overlay, are made against it.
  std::unique_ptr<platform::GpuCompiledShader> psCode;
  std::string message;
  hr = device_->CompileVertexShader(kRenderVertexShader, vertexCode_, message);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "D3D vertex shader compile failed: %s", message.c_str());
    return fail();
  }
  // The null argument gives the base program, the one PixelShaderFor falls back to when a variant
  // cannot be made.
  hr = device_->CompilePixelShader(RenderPixelShaderText(nullptr), *vertexCode_, RenderPixelLayout(), psCode, message);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "D3D pixel shader compile failed: %s", message.c_str());
    return fail();
  }
  if (hr = device_->CreateVertexShader(*vertexCode_, vertexShader_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateVertexShader failed hr=0x%08X", Hex(hr));
    return fail();
  }
  if (hr = device_->CreatePixelShader(*psCode, pixelShader_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreatePixelShader failed hr=0x%08X", Hex(hr));
    return fail();
  }
  if (hr = device_->CreateSamplerState(GpuFilter::Linear, linearSampler_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create linear sampler state failed hr=0x%08X", Hex(hr));
    return fail();
  }
  if (hr = device_->CreateSamplerState(GpuFilter::Point, pointSampler_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create point sampler state failed hr=0x%08X", Hex(hr));
    return fail();
  }
  // Same filter as the linear sampler but a separate object, the one DrawPass binds with the LUT.
  if (hr = device_->CreateSamplerState(GpuFilter::Linear, lutSampler_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create LUT sampler state failed hr=0x%08X", Hex(hr));
    return fail();
  }
  // Sized for one RenderParams, which DrawPass uploads whole on every pass.
  if (hr = device_->CreateConstantBuffer(sizeof(RenderParams), constants_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create render constant buffer failed hr=0x%08X", Hex(hr));
    return fail();
  }
  OVIX_LOG(kTagVideoRender, "D3D11 video renderer initialized, featureLevel=0x%X", device_->FeatureLevel());
  return OVIX_OK;
}

// Does nothing while the view exists at the client size. Any size change, for example 1280x720 to
// 1280x721, resizes the swap chain and makes a new target view. Every failure releases the whole
// device, so the next BindDevice rebuilds it.
int OvixVideoRender::EnsureBackBuffer(const platform::WindowSize& client) {
  if (backBufferView_ && backBufferWidth_ == client.width && backBufferHeight_ == client.height) return OVIX_OK;
  // The view and the bound target are dropped first because a swap chain cannot resize its buffers
  // while they are still referenced.
  backBufferView_.reset();
  device_->SetRenderTarget(nullptr);
  HRESULT hr = swapChain_->ResizeBuffers(client.width, client.height);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "ResizeBuffers failed hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  std::unique_ptr<platform::GpuTexture> buffer;
  if (hr = swapChain_->GetBuffer(buffer); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "GetBuffer failed hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  std::unique_ptr<platform::GpuRenderTarget> view;
  if (hr = device_->CreateRenderTargetView(*buffer, view); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateRenderTargetView failed hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  // The size is stored only on success; after a failure ReleaseAll has zeroed it, so the early
  // return above cannot match.
  backBufferView_ = std::move(view);
  backBufferWidth_ = client.width;
  backBufferHeight_ = client.height;
  return OVIX_OK;
}

// Sets drawn only once the back-buffer pass has succeeded; otherwise it keeps the caller's value.
int OvixVideoRender::DrawAndPresent(bool& drawn) {
  if (!device_ || !swapChain_ || !backBufferView_ || !frameView_) return OVIX_ERR_FAILED;
  bool nearest;
  // Mode 1 is nearest and mode 0 linear. Any other value picks nearest when the window is at least
  // 0.7 times the frame on its tighter side. A 1920x1080 frame in a 1280x720 window gives 0.667,
  // so linear; in a 1920x1080 window it gives 1.0, so nearest. A zero texture side counts as 1.0.
  if (interpolationMode_ == 1) {
    nearest = true;
  } else if (interpolationMode_ == 0) {
    nearest = false;
  } else {
    const double rw = textureWidth_ > 0 ? static_cast<double>(backBufferWidth_) / textureWidth_ : 1.0;
    const double rh = textureHeight_ > 0 ? static_cast<double>(backBufferHeight_) / textureHeight_ : 1.0;
    nearest = std::min(rw, rh) >= 0.7;
  }

  const bool finalPipeline = PipelineMode() == 1;
  bool finalDone = false;
  if (finalPipeline && appliedColor_.enable != 0 && LutReady()) {
    // The window-independent final frame, at frame size, with the overlay;
    // it counts as done for this frame also when a step failed.
    int result = EnsureFinalTexture(textureWidth_, textureHeight_);
    if (result == OVIX_OK) result = DrawPass(finalTarget_.get(), finalWidth_, finalHeight_, true);
    if (result != OVIX_OK) {
      OVIX_LOG(kTagVideoRender, "GPU final texture pass failed result=%d", result);
    } else {
      DrawGpuOsd(finalTarget_.get(), finalWidth_, finalHeight_);
      WriteFinalFrame();
    }
    // Set even on failure, so the recorder branch below does not draw the final pass a second time
    // this frame.
    finalDone = true;
  }

  const int result = DrawPass(backBufferView_.get(), backBufferWidth_, backBufferHeight_, nearest);
  if (result != OVIX_OK) return result;
  drawn = true;

  if (finalPipeline) {
    DrawGpuOsd(backBufferView_.get(), backBufferWidth_, backBufferHeight_);
    // Without grading, the final texture is drawn only for an active recorder, after the back
    // buffer.
    if (GpuRecorderActive() && !finalDone && EnsureFinalTexture(textureWidth_, textureHeight_) == OVIX_OK &&
        DrawPass(finalTarget_.get(), finalWidth_, finalHeight_, true) == OVIX_OK) {
      DrawGpuOsd(finalTarget_.get(), finalWidth_, finalHeight_);
      WriteFinalFrame();
    }
  }

  const HRESULT hr = swapChain_->Present();
  // Treated as success: the frame was drawn and only this present was skipped.
  if (hr == platform::DXGI_ERROR_WAS_STILL_DRAWING) return OVIX_OK;
  // Only device removal or reset drops the device; other present failures keep it for the next
  // frame.
  if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET) {
    OVIX_LOG(kTagVideoRender, "D3D device lost on Present hr=0x%08X", Hex(hr));
    ReleaseAll();
    return OVIX_ERR_FAILED;
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "SwapChain Present failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

void OvixVideoRender::ReleaseAll() {
  {
    // The pending LUT request fields are cleared under lutLock_, the lock that guards them, so a
    // pending LUT change is dropped along with the device.
    std::lock_guard lock(lutLock_);
    pendingTable_.reset();
    pendingPath_.clear();
    pendingCube_ = pendingClear_ = pendingConfig_ = false;
  }
  // Dependents go before the objects they were made from, and the device goes last. This also runs
  // on a half-built set, since CreateDevice calls it after a failed step.
  ReleaseGpuRecorder();
  ReleaseGpuOsd();
  ReleaseFrameTextures();
  backBufferView_.reset();
  backBufferWidth_ = backBufferHeight_ = 0;
  lutView_.reset();
  lutTexture_.reset();
  lutTextureSize_ = 0;
  ReleaseFinalTexture();
  lutSampler_.reset();
  pointSampler_.reset();
  linearSampler_.reset();
  // Cached shader variants were made on this device, so they go with it and are compiled again on
  // demand after a rebuild.
  pixelVariants_.clear();
  pixelShader_.reset();
  constants_.reset();
  vertexShader_.reset();
  vertexCode_.reset();
  swapChain_.reset();
  device_.reset();
}

}  // namespace ovix
