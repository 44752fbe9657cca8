#include "render/video_render.h"

#include "core/library_state.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "render/target_convert.h"

namespace ovix {

namespace {

// Releases the render lock on every path out of a frame.
struct RenderUnlock {
  std::mutex& m;
  ~RenderUnlock() { m.unlock(); }
};

}  // namespace

OvixVideoRender::OvixVideoRender(void* hwnd)
    : OvixPortBase(OVIX_PORT_VIDEO_RENDER),
      hwnd_(hwnd),
      pipelineMode_(library_state::DefaultPipelineMode() == 1 ? 1 : 0) {
  appliedColor_ = kInitialColor;
  pendingColor_ = appliedColor_;
  OVIX_LOG(kTagVideoRender, "VideoRender created pipelineMode=%d", pipelineMode_.load());
}

OvixVideoRender::~OvixVideoRender() {
  std::lock_guard lock(renderLock_);
  ReleaseAll();
}

int OvixVideoRender::OnVideoFrame(const OvixVideoFrame* frame) {
  if (!frame || frame->width < 1 || frame->height < 1) return OVIX_ERR_INVALID_ARG;
  if (!renderLock_.try_lock()) {
    const uint64_t drops = drops_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (drops == 1 || drops % 120 == 0)
      OVIX_LOG(kTagVideoRender, "Video render busy, drop frame render=%p hwnd=%p drops=%llu", LogId(), hwnd_,
               static_cast<unsigned long long>(drops));
    return OVIX_OK;
  }
  bool callBack = false;
  OvixVideoFrame drawn{};
  int result;
  // The converted pixels go to the callback after the lock is released,
  // while the next frame may already be converting: each frame converts
  // into a buffer of its own, taken from a small pool and given back after
  // the callback.
  std::vector<uint8_t> converted = TakeBuffer();
  {
    RenderUnlock unlock{renderLock_};
    ApplyLutQueue();
    OvixVideoRenderConfig target;
    {
      std::lock_guard lock(targetLock_);
      target = target_;
    }
    result = ConvertToRenderTarget(*frame, target, converted, drawn);
    if (result == OVIX_OK) {
      if (!hwnd_)
        callBack = true;
      else
        result = RenderLocked(drawn, callBack);
    }
  }
  if (callBack) CallVideoCallback(&drawn);
  GiveBackBuffer(std::move(converted));
  return result;
}

std::vector<uint8_t> OvixVideoRender::TakeBuffer() {
  std::lock_guard lock(bufferLock_);
  if (freeBuffers_.empty()) return {};
  std::vector<uint8_t> b = std::move(freeBuffers_.back());
  freeBuffers_.pop_back();
  return b;
}

void OvixVideoRender::GiveBackBuffer(std::vector<uint8_t>&& buffer) {
  std::lock_guard lock(bufferLock_);
  // Two are enough: one being drawn, one in a callback.
  if (freeBuffers_.size() < 2) freeBuffers_.push_back(std::move(buffer));
}

int OvixVideoRender::RenderLocked(const OvixVideoFrame& frame, bool& callBack) {
  platform::WindowSize client;
  if (!platform::WindowClientSize(hwnd_, client)) return OVIX_ERR_INVALID_ARG;
  // A client area below 2 pixels wide or high is drawn as 1.
  if (client.width < 2) client.width = 1;
  if (client.height < 2) client.height = 1;
  int result = BindDevice(client);
  if (result != OVIX_OK) return result;
  struct Unbind {
    OvixVideoRender* r;
    ~Unbind() {
      if (r->device_) r->device_->EndFrame();
    }
  } unbind{this};
  result = EnsureBackBuffer(client);
  if (result != OVIX_OK) return result;
  result = EnsureFrameTextures(frame.width, frame.height, frame.format);
  if (result != OVIX_OK) return result;
  result = Upload(frame);
  if (result != OVIX_OK) return result;
  StoreDrawnFrame(frame);
  // The callback follows a drawn frame, also when its present failed.
  return DrawAndPresent(callBack);
}

void OvixVideoRender::SetConfig(const OvixVideoRenderConfig& cfg) {
  {
    std::lock_guard lock(targetLock_);
    target_ = cfg;
  }
  OVIX_LOG(kTagVideoRender, "Set video render config target=%dx%d fmt=%d", cfg.width, cfg.height, cfg.format);
}

void OvixVideoRender::SetInterpolationMode(int mode) {
  {
    std::lock_guard lock(renderLock_);
    interpolationMode_ = mode;
  }
  OVIX_LOG(kTagVideoRender, "Set video render interpolation mode=%d", mode);
}

void OvixVideoRender::SetPipelineMode(int mode) {
  {
    std::lock_guard lock(renderLock_);
    if (pipelineMode_.load(std::memory_order_acquire) == mode) return;
    pipelineMode_.store(mode, std::memory_order_release);
    if (mode == 0) {
      // The final-frame features go with the final-frame pipeline.
      StopGpuRecorder();
      QueueLutClear(&kInitialColor);
      ApplyLutQueue();
      ClearGpuOsd();
      ReleaseFinalTexture();
    }
  }
  OVIX_LOG(kTagVideoRender, "Set video render pipeline mode=%d", mode);
}

}  // namespace ovix
