// The renderer's GPU overlay: commands queued by any thread, applied by the
// thread that renders, the items rasterised into one canvas only when they
// or the canvas size changed, and that canvas blended over each target.
#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/log_tags.h"
#include "render/render_shaders.h"
#include "render/video_render.h"

namespace ovix {

void OvixVideoRender::QueueGpuOsd(GpuOsdCommand command) {
  const int32_t type = command.type;
  // Add commands carry their id inside the item and the others in command.id; every type up to
  // kGpuOsdAddRect counts as an add here. Any type but clear also sets the pipeline mode to 1, so
  // a clear alone leaves the mode as it was.
  const int32_t id = type <= kGpuOsdAddRect ? command.item.id : command.id;
  // Without the render lock: a frame being drawn does not hold the caller.
  if (type != kGpuOsdClear) pipelineMode_.store(1, std::memory_order_release);
  {
    // Callers on any thread only append here; the rendering thread takes the queue in
    // ApplyGpuOsdCommands, and logging follows once the lock is released.
    std::lock_guard lock(osdLock_);
    osdQueue_.push_back(std::move(command));
  }
  switch (type) {
    case kGpuOsdAddText:
      OVIX_LOG(kTagVideoRender, "GPU OSD add text queued id=%d", id);
      break;
    case kGpuOsdAddImage:
      OVIX_LOG(kTagVideoRender, "GPU OSD add image queued id=%d", id);
      break;
    case kGpuOsdAddRect:
      OVIX_LOG(kTagVideoRender, "GPU OSD add rect queued id=%d", id);
      break;
    case kGpuOsdUpdateText:
      OVIX_LOG(kTagVideoRender, "GPU OSD update text queued id=%d", id);
      break;
    case kGpuOsdRemove:
      OVIX_LOG(kTagVideoRender, "GPU OSD remove queued id=%d", id);
      break;
    case kGpuOsdClear:
      OVIX_LOG(kTagVideoRender, "GPU OSD clear queued");
      break;
    default:
      break;
  }
}

// The swap takes the whole queue in one short lock, and the commands are then applied in queue
// order without it. Adding and then removing id 3 in one batch leaves no item but counts as
// changed. A lone remove of an unknown id changes nothing, so neither the sort nor a canvas
// rebuild follows.
void OvixVideoRender::ApplyGpuOsdCommands() {
  std::vector<GpuOsdCommand> commands;
  {
    std::lock_guard lock(osdLock_);
    commands.swap(osdQueue_);
  }
  if (commands.empty()) return;
  bool changed = false;
  for (GpuOsdCommand& c : commands) {
    switch (c.type) {
      case kGpuOsdAddText:
      case kGpuOsdAddImage:
      case kGpuOsdAddRect:
        osdItems_.push_back(std::move(c.item));
        changed = true;
        break;
      case kGpuOsdUpdateText: {
        // Only the first text item with the id is updated; an id that names no text item is
        // ignored.
        auto it = std::find_if(osdItems_.begin(), osdItems_.end(),
                               [&](const GpuOsdItem& i) { return i.id == c.id && i.kind == OVIX_OSD_TEXT; });
        if (it != osdItems_.end()) {
          it->text = std::move(c.text);
          changed = true;
        }
        break;
      }
      case kGpuOsdRemove: {
        const size_t before = osdItems_.size();
        // Removes every item with the id, of any kind.
        std::erase_if(osdItems_, [&](const GpuOsdItem& i) { return i.id == c.id; });
        changed = changed || osdItems_.size() != before;
        break;
      }
      case kGpuOsdClear:
        osdItems_.clear();
        changed = true;
        break;
      default:
        break;
    }
  }
  if (!changed) return;
  // Equal layers keep no particular order.
  std::sort(osdItems_.begin(), osdItems_.end(),
            [](const GpuOsdItem& a, const GpuOsdItem& b) { return a.layer < b.layer; });
  // The canvas is redrawn by EnsureGpuOsd on the next overlay draw.
  osdDirty_ = true;
  OVIX_LOG(kTagVideoRender, "GPU OSD pending commands applied count=%d items=%d", static_cast<int>(commands.size()),
           static_cast<int>(osdItems_.size()));
}

// Makes the overlay program and blend state once per device and the canvas texture whenever the
// size changes. The canvas is redrawn and uploaded only when dirty. With no items it returns
// unsupported.
int OvixVideoRender::EnsureGpuOsd(int width, int height) {
  if (!device_ || width < 1 || height < 1) return OVIX_ERR_FAILED;
  if (osdItems_.empty()) return OVIX_ERR_UNSUPPORTED;
  // Both objects are made together: if either is missing, both are made again.
  if (!osdShader_ || !osdBlend_) {
    osdShader_.reset();
    osdBlend_.reset();
    if (!vertexCode_) return OVIX_ERR_FAILED;
    std::unique_ptr<platform::GpuCompiledShader> code;
    std::string message;
    if (Failed(device_->CompilePixelShader(kGpuOsdPixelShader, *vertexCode_, GpuOsdPixelLayout(), code, message))) {
      OVIX_LOG(kTagVideoRender, "GPU OSD shader compile failed: %s", message.c_str());
      return OVIX_ERR_FAILED;
    }
    if (Failed(device_->CreatePixelShader(*code, osdShader_)) || Failed(device_->CreateBlendState(true, osdBlend_))) {
      osdShader_.reset();
      osdBlend_.reset();
      return OVIX_ERR_FAILED;
    }
  }
  if (!osdTexture_ || !osdView_ || osdWidth_ != width || osdHeight_ != height) {
    osdView_.reset();
    osdTexture_.reset();
    osdWidth_ = osdHeight_ = 0;
    if (Failed(device_->CreateTexture2D(width, height, platform::GpuFormat::BGRA8, false, osdTexture_)) ||
        Failed(device_->CreateShaderResourceView(*osdTexture_, osdView_))) {
      osdView_.reset();
      osdTexture_.reset();
      return OVIX_ERR_FAILED;
    }
    osdWidth_ = width;
    osdHeight_ = height;
    // A new texture is empty, so the canvas is drawn again into it.
    osdDirty_ = true;
  }
  if (osdDirty_) {
    osdCanvas_.Rebuild(width, height, osdItems_);
    // Cleared before the upload, whose rows are 4 bytes per BGRA pixel; the failure path sets it
    // again.
    osdDirty_ = false;
    // A failed upload leaves the texture stale: the next pass tries again.
    if (Failed(device_->UpdateTexture(*osdTexture_, osdCanvas_.Pixels().data(), 4 * width))) {
      osdDirty_ = true;
      return OVIX_ERR_FAILED;
    }
  }
  return OVIX_OK;
}

// Applies queued commands first, then blends the canvas over the target. A canvas that cannot be
// prepared returns OK, so the frame still presents without the overlay.
int OvixVideoRender::DrawGpuOsd(platform::GpuRenderTarget* target, int width, int height) {
  ApplyGpuOsdCommands();
  if (osdItems_.empty()) return OVIX_OK;
  if (!device_ || !target || width < 1 || height < 1) return OVIX_ERR_FAILED;
  // The canvas has the frame's size and is stretched over the target.
  const bool frame = frameTexture_ && textureWidth_ > 0 && textureHeight_ > 0;
  // A 1920x1080 frame shown in a 1280x720 window and in the 1920x1080 final texture uses one
  // 1920x1080 canvas for both, with no rebuild between them. With no frame, the target's size is
  // used.
  if (EnsureGpuOsd(frame ? textureWidth_ : width, frame ? textureHeight_ : height) != OVIX_OK) return OVIX_OK;
  device_->SetRenderTarget(target);
  device_->SetBlendState(osdBlend_.get());
  device_->SetViewport(width, height);
  device_->SetShaders(vertexShader_.get(), osdShader_.get());
  device_->SetTexture(0, osdView_.get(), linearSampler_ ? linearSampler_.get() : pointSampler_.get());
  const HRESULT hr = device_->DrawQuad();
  device_->SetTexture(0, nullptr, nullptr);
  // Blending is switched off again, so later passes draw without it.
  device_->SetBlendState(nullptr);
  return Failed(hr) ? OVIX_ERR_FAILED : OVIX_OK;
}

// Drops queued and applied items and the GPU objects at once, unlike a queued clear, which takes
// effect on the next draw.
void OvixVideoRender::ClearGpuOsd() {
  {
    std::lock_guard lock(osdLock_);
    osdQueue_.clear();
  }
  osdItems_.clear();
  ReleaseGpuOsd();
}

// Items are kept, so the overlay returns after a device rebuild; the dirty flag makes the canvas
// be drawn again into the new texture.
void OvixVideoRender::ReleaseGpuOsd() {
  osdView_.reset();
  osdTexture_.reset();
  osdWidth_ = osdHeight_ = 0;
  osdShader_.reset();
  osdBlend_.reset();
  osdDirty_ = true;
}

}  // namespace ovix
