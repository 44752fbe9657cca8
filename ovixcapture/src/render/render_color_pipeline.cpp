// The renderer's colour configuration and its 3D LUT. Applications change
// them from any thread: the changes wait in a queue under the LUT lock and
// are applied by the thread that renders (at the start of a frame), or at
// once by the setter when no frame is being drawn. Reading and parsing a
// .cube file happens on the caller's thread, never on the render thread.
#include <algorithm>

#include "core/log.h"
#include "core/log_tags.h"
#include "render/video_render.h"
#include "video/cube_file.h"

namespace ovix {

namespace {

// Converts an HRESULT to unsigned for %08X logging.
unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::u16string PathOf(const OvixWChar* path) {
  std::u16string s;
  // Copies up to the terminator; path is dereferenced, so it cannot be null.
  for (const OvixWChar* p = path; *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}

std::string LogPath(const std::u16string& path) {
  // Re-terminates the stored path so CubePathForLog can format it.
  std::vector<OvixWChar> z(path.begin(), path.end());
  z.push_back(0);
  return CubePathForLog(z.data());
}

}  // namespace

bool OvixVideoRender::LutReady() const {
  // A table is usable only with at least 2 entries per axis and some texels.
  return appliedTable_ && appliedTable_->size >= 2 && !appliedTable_->texels.empty();
}

// Pending changes are taken under lutLock_ and applied after releasing it, so setters only wait
// for the swap. The order is clear, then cube, then config. A load queued after a clear therefore
// survives it, while a clear queued after a load discards the load in QueueLutClear.
void OvixVideoRender::ApplyLutQueue() {
  bool clear, config;
  std::shared_ptr<const OvixRenderLutData> table;
  std::u16string path;
  OvixColorConfig color;
  {
    std::lock_guard lock(lutLock_);
    if (!pendingCube_ && !pendingClear_ && !pendingConfig_) return;
    clear = pendingClear_;
    config = pendingConfig_;
    table = std::move(pendingTable_);
    path = std::move(pendingPath_);
    color = pendingColor_;
    pendingTable_.reset();
    // A moved-from string has no guaranteed contents, so it is cleared explicitly.
    pendingPath_.clear();
    pendingCube_ = pendingClear_ = pendingConfig_ = false;
  }
  if (clear) {
    appliedTable_.reset();
    appliedPath_.clear();
    // Dropping the texture makes EnsureLutTexture rebuild it for the new state.
    lutView_.reset();
    lutTexture_.reset();
    lutTextureSize_ = 0;
    appliedColor_.enable = 0;
    OVIX_LOG(kTagVideoRender, "Render GPU LUT clear applied on render thread");
  }
  // A null table, or one of size 1 or less, leaves the previous table in place.
  if (table && table->size > 1) {
    appliedTable_ = std::move(table);
    appliedPath_ = std::move(path);
    lutView_.reset();
    lutTexture_.reset();
    lutTextureSize_ = 0;
    OVIX_LOG(kTagVideoRender, "Render GPU LUT cube applied path=%s dim=%d", LogPath(appliedPath_).c_str(),
             appliedTable_->size);
  }
  if (config) {
    appliedColor_ = color;
    OVIX_LOG(kTagVideoRender, "Render GPU LUT config applied processor=%d enable=%d strength=%.3f",
             static_cast<int>(color.processor), color.enable, static_cast<double>(color.strength));
  }
}

bool OvixVideoRender::TryApplyLutQueue() {
  if (!renderLock_.try_lock()) return false;
  // adopt_lock hands the acquired lock to the guard, so it is released on return.
  std::lock_guard lock(renderLock_, std::adopt_lock);
  ApplyLutQueue();
  return true;
}

void OvixVideoRender::SetLutConfig(const OvixColorConfig& cfg) {
  // Enabling the LUT needs the final-frame pipeline; the switch takes effect
  // from the next frame, without waiting for the one in progress.
  if (cfg.enable != 0) pipelineMode_.store(1, std::memory_order_release);
  OvixColorConfig mapped = cfg;
  // Any processor other than 3 maps to 1. Strength is clamped to 0..1, so 1.7 becomes 1.
  mapped.processor = cfg.processor == 3 ? 3 : 1;
  mapped.strength = std::clamp(cfg.strength, 0.0f, 1.0f);
  {
    std::lock_guard lock(lutLock_);
    pendingColor_ = mapped;
    pendingConfig_ = true;
  }
  TryApplyLutQueue();
  OVIX_LOG(kTagVideoRender, "Render GPU LUT config queued processor=%d enable=%d strength=%.3f",
           static_cast<int>(mapped.processor), mapped.enable, static_cast<double>(mapped.strength));
}

int OvixVideoRender::LoadCubeFile(const OvixWChar* path) {
  const std::u16string wanted = PathOf(path);
  const std::string logPath = CubePathForLog(path);
  {
    std::lock_guard lock(lutLock_);
    // Loading the same path while it is already pending does nothing more.
    if (pendingCube_ && pendingPath_ == wanted) {
      OVIX_LOG(kTagVideoRender, "Render GPU LUT cube already pending, reuse path=%s dim=%d", logPath.c_str(),
               pendingTable_ ? pendingTable_->size : 0);
      return OVIX_OK;
    }
  }
  // The applied table is checked only when the render lock is free. If the lock is busy, the file
  // is parsed again.
  if (renderLock_.try_lock()) {
    std::unique_lock lock(renderLock_, std::adopt_lock);
    if (appliedTable_ && appliedPath_ == wanted) {
      const int dim = appliedTable_->size;
      // The lock is released before logging so the render thread is not held up.
      lock.unlock();
      OVIX_LOG(kTagVideoRender, "Render GPU LUT cube already loaded, reuse path=%s dim=%d", logPath.c_str(), dim);
      return OVIX_OK;
    }
  }
  CubeParseResult parsed;
  // The file is read and parsed with neither lock held.
  switch (ovix::LoadCubeFile(path, CubeDomainRule::kRenderer, parsed)) {
    case CubeLoadStatus::kOk: break;
    case CubeLoadStatus::kInvalidPath: return OVIX_ERR_INVALID_ARG;
    case CubeLoadStatus::kOpenFailed:
      OVIX_LOG(kTagVideoRender, "Render GPU LUT load cube failed: open file failed path=%s", logPath.c_str());
      return OVIX_ERR_FAILED;
    case CubeLoadStatus::kParseError:
      OVIX_LOG(kTagVideoRender, "Render GPU LUT load cube failed: parse error path=%s", logPath.c_str());
      return OVIX_ERR_FAILED;
  }
  std::shared_ptr<const OvixRenderLutData> table = BuildRenderLut(parsed);
  const int dim = table ? table->size : 0;
  {
    std::lock_guard lock(lutLock_);
    // A later load replaces an earlier pending one.
    pendingTable_ = std::move(table);
    pendingPath_ = wanted;
    pendingCube_ = true;
  }
  OVIX_LOG(kTagVideoRender, "Render GPU LUT cube queued path=%s dim=%d", logPath.c_str(), dim);
  return OVIX_OK;
}

void OvixVideoRender::QueueLutClear(const OvixColorConfig* config) {
  // Discards any pending cube. A given config is applied after the clear; without one, only enable
  // is zeroed in the pending colour.
  std::lock_guard lock(lutLock_);
  pendingTable_.reset();
  pendingPath_.clear();
  pendingCube_ = false;
  pendingClear_ = true;
  if (config)
    pendingColor_ = *config;
  else
    pendingColor_.enable = 0;
  pendingConfig_ = true;
}

void OvixVideoRender::ClearLut() {
  QueueLutClear(nullptr);
  TryApplyLutQueue();
  OVIX_LOG(kTagVideoRender, "Render GPU LUT clear queued");
}

int OvixVideoRender::EnsureLutTexture() {
  if (!device_ || !LutReady()) return OVIX_ERR_FAILED;
  const int n = appliedTable_->size;
  // ApplyLutQueue drops the texture whenever the table changes, so matching the edge length is
  // enough to reuse it.
  if (lutTexture_ && lutView_ && lutTextureSize_ == n) return OVIX_OK;
  lutView_.reset();
  lutTexture_.reset();
  lutTextureSize_ = 0;
  // Creates an n-per-edge cube texture from the table's texels.
  HRESULT hr = device_->CreateTexture3D(n, platform::GpuFormat::RGBA16, appliedTable_->texels.data(), lutTexture_);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateTexture3D LUT failed hr=0x%08X dim=%d", Hex(hr), n);
    return OVIX_ERR_FAILED;
  }
  if (hr = device_->CreateShaderResourceView(*lutTexture_, lutView_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateShaderResourceView LUT failed hr=0x%08X", Hex(hr));
    // The texture is dropped so the next call retries both steps, rather than keeping a half-built
    // pair.
    lutTexture_.reset();
    return OVIX_ERR_FAILED;
  }
  lutTextureSize_ = n;
  OVIX_LOG(kTagVideoRender, "D3D Texture3D LUT created dim=%d", n);
  return OVIX_OK;
}

void OvixVideoRender::ReleaseFinalTexture() {
  finalView_.reset();
  finalTarget_.reset();
  finalTexture_.reset();
  finalWidth_ = finalHeight_ = 0;
}

int OvixVideoRender::EnsureFinalTexture(int width, int height) {
  if (!device_ || width < 1 || height < 1) return OVIX_ERR_INVALID_ARG;
  // The target is reused only when all three objects exist at the same size. Otherwise it is
  // rebuilt, and any failure releases everything so the next call retries.
  if (finalTexture_ && finalTarget_ && finalView_ && finalWidth_ == width && finalHeight_ == height) return OVIX_OK;
  ReleaseFinalTexture();
  HRESULT hr = device_->CreateTexture2D(width, height, platform::GpuFormat::BGRA8, true, finalTexture_);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create final texture failed hr=0x%08X size=%dx%d", Hex(hr), width, height);
    ReleaseFinalTexture();
    return OVIX_ERR_FAILED;
  }
  if (hr = device_->CreateRenderTargetView(*finalTexture_, finalTarget_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create final RTV failed hr=0x%08X", Hex(hr));
    ReleaseFinalTexture();
    return OVIX_ERR_FAILED;
  }
  if (hr = device_->CreateShaderResourceView(*finalTexture_, finalView_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Create final SRV failed hr=0x%08X", Hex(hr));
    ReleaseFinalTexture();
    return OVIX_ERR_FAILED;
  }
  finalWidth_ = width;
  finalHeight_ = height;
  OVIX_LOG(kTagVideoRender, "GPU final texture created size=%dx%d", width, height);
  return OVIX_OK;
}

}  // namespace ovix
