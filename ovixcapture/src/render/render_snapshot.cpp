// Snapshots of what the renderer shows: read back from the final texture
// when the final-frame pipeline draws one with a LUT (so the file shows the
// LUT and the GPU overlay), else made from a CPU copy of the last frame
// drawn, as it arrived after the target conversion.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/media_runtime.h"
#include "platform/base/sys.h"
#include "platform/raster/image_encoder.h"
#include "render/bgra_convert.h"
#include "render/frame_pixels.h"
#include "render/render_buffer.h"
#include "render/video_render.h"
#include "video/cube_file.h"

namespace ovix {

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

}  // namespace

void OvixVideoRender::StoreDrawnFrame(const OvixVideoFrame& frame) {
  FramePlanes planes;
  // Compressed frames are never drawn; the copy of the last drawable one stays.
  if (!LocateFramePlanes(frame, planes) || !frame.data[0] || frame.width < 1 || frame.height < 1) return;
  const bool nv12 = frame.format == OVIX_FORMAT_NV12;
  const uint64_t lumaBytes = static_cast<uint64_t>(planes.pitch) * static_cast<uint64_t>(frame.height);
  const uint64_t chromaBytes =
      nv12 ? static_cast<uint64_t>(planes.chromaPitch) * static_cast<uint64_t>((int64_t{frame.height} + 1) / 2) : 0;
  if (planes.pitch > INT32_MAX || planes.chromaPitch > INT32_MAX || !GrowRenderBuffer(stored_.plane0, lumaBytes) ||
      (nv12 && !GrowRenderBuffer(stored_.chroma, chromaBytes))) {
    OVIX_LOG(kTagVideoRender, "Snapshot frame copy unavailable size=%dx%d fmt=%d", frame.width, frame.height,
             frame.format);
    stored_.record = {};
    return;
  }
  std::memcpy(stored_.plane0.data(), planes.rows, static_cast<size_t>(lumaBytes));
  if (nv12) std::memcpy(stored_.chroma.data(), planes.chroma, static_cast<size_t>(chromaBytes));
  OvixVideoFrame& r = stored_.record;
  r = {};
  r.stride[0] = static_cast<int32_t>(planes.pitch);
  r.stride[1] = static_cast<int32_t>(planes.chromaPitch);
  r.width = frame.width;
  r.height = frame.height;
  r.format = frame.format;
  r.timestamp = frame.timestamp;
  r.frameIndex = frame.frameIndex;
}

bool OvixVideoRender::FinalFrameReadable() const {
  return PipelineMode() == 1 && finalTexture_ && finalWidth_ > 0 && finalHeight_ > 0 && appliedColor_.enable != 0 &&
         LutReady();
}

int OvixVideoRender::ReadBackFinalFrame() {
  if (!device_ || !finalTexture_) return OVIX_ERR_FAILED;
  // The device works only on the thread it is bound to: the snapshot's.
  HRESULT hr = device_->BeginFrame();
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Snapshot GPU device bind failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  hr = device_->ReadBack(*finalTexture_, staging_);
  device_->EndFrame();
  const uint64_t want = uint64_t{4} * static_cast<uint64_t>(finalWidth_) * static_cast<uint64_t>(finalHeight_);
  if (Succeeded(hr) && staging_.size() < want) hr = E_UNEXPECTED;
  if (Failed(hr)) {
    // The copy into a CPU-readable texture and its mapping are one call here.
    OVIX_LOG(kTagVideoRender, "Snapshot GPU final Map failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

int OvixVideoRender::SaveSnapshot(const OvixWChar* path, int format) {
  std::lock_guard lock(renderLock_);
  if (!path || path[0] == 0 || (format != OVIX_SNAPSHOT_BMP && format != OVIX_SNAPSHOT_JPEG))
    return OVIX_ERR_INVALID_ARG;

  if (FinalFrameReadable()) {
    const int result = ReadBackFinalFrame();
    if (result == OVIX_OK) {
      OVIX_LOG(kTagVideoRender, "Snapshot uses GPU FinalFrame size=%dx%d", finalWidth_, finalHeight_);
      // A failed write is the snapshot's result: the stored frame would be
      // written to the same place.
      return SaveBgraImage(path, format, staging_.data(), finalWidth_, finalHeight_, finalWidth_ * 4);
    }
    OVIX_LOG(kTagVideoRender, "Snapshot GPU FinalFrame failed, fallback to CPU stored frame result=%d", result);
  }

  OvixVideoFrame frame = stored_.record;
  if (stored_.plane0.empty() || frame.width < 1 || frame.height < 1 || frame.format == 0) {
    OVIX_LOG(kTagVideoRender, "Snapshot failed: no rendered frame is available");
    return OVIX_ERR_FAILED;
  }
  frame.data[0] = stored_.plane0.data();
  if (frame.format == OVIX_FORMAT_NV12) frame.data[1] = stored_.chroma.data();
  const int converted = ConvertFrameToBgra(&frame, staging_);
  if (converted != OVIX_OK) {
    OVIX_LOG(kTagVideoRender, "Snapshot failed: format conversion failed fmt=%d result=%d", frame.format, converted);
    return converted;
  }
  return SaveBgraImage(path, format, staging_.data(), frame.width, frame.height, frame.width * 4);
}

int OvixVideoRender::SaveBgraImage(const OvixWChar* path, int format, const uint8_t* pixels, int width, int height,
                                   int stride) {
  if (!path || path[0] == 0 || !pixels || width < 1 || height < 1 || stride < 1) return OVIX_ERR_INVALID_ARG;
  // The caller's thread may already be in the single-threaded apartment;
  // the encoder works in either.
  const HRESULT co = platform::MediaRuntime::InitializeWorkerApartment();
  if (Failed(co) && co != RPC_E_CHANGED_MODE) {
    OVIX_LOG(kTagVideoRender, "Snapshot CoInitializeEx failed hr=0x%08X", Hex(co));
    return OVIX_ERR_FAILED;
  }
  std::string name;
  HRESULT hr = E_INVALIDARG;  // a path that is not UTF-16 names no file
  if (sys::Utf16ToUtf8(std::u16string_view(path, sys::Utf16Length(path)), name))
    hr = platform::WriteBgraImage(name,
                                  format == OVIX_SNAPSHOT_BMP ? platform::ImageFileFormat::Bmp
                                                              : platform::ImageFileFormat::Jpeg,
                                  pixels, width, height, stride);
  if (Succeeded(co)) platform::MediaRuntime::UninitializeApartment();
  const std::string logPath = CubePathForLog(path);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Snapshot save failed hr=0x%08X path=%s", Hex(hr), logPath.c_str());
    return OVIX_ERR_FAILED;
  }
  OVIX_LOG(kTagVideoRender, "Snapshot saved path=%s size=%dx%d fmt=%d", logPath.c_str(), width, height, format);
  return OVIX_OK;
}

}  // namespace ovix
