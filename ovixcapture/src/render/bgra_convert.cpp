/*
 * Converts one uncompressed frame to packed BGRA on the CPU. The frame is checked first, and
 * LocateFramePlanes supplies its row layout. The caller's buffer is then grown to width × height ×
 * 4 bytes. Finally a format-specific ToBgra reads every pixel through ReadBgr and sets alpha to
 * 255.
 */
#include "render/bgra_convert.h"

#include "core/log.h"
#include "core/log_tags.h"
#include "render/frame_pixels.h"
#include "render/render_buffer.h"

namespace ovix {

namespace {

template <int32_t kFormat>
void ToBgra(const FramePlanes& p, uint8_t* out) {
  // Rows are written top to bottom with no padding between them.
  for (int32_t y = 0; y < p.height; ++y) {
    for (int32_t x = 0; x < p.width; ++x, out += 4) {
      ReadBgr<kFormat>(p, x, y, out);
      out[3] = 255;
    }
  }
}

}  // namespace

int ConvertFrameToBgra(const OvixVideoFrame* frame, std::vector<uint8_t>& bgra) {
  if (!frame || !frame->data[0] || frame->width < 1 || frame->height < 1) return OVIX_ERR_INVALID_ARG;
  FramePlanes planes;
  if (!LocateFramePlanes(*frame, planes)) {
    OVIX_LOG(kTagVideoRender, "VideoRender unsupported pixel format=%d", frame->format);
    return OVIX_ERR_UNSUPPORTED;
  }
  // The size is computed in 64 bits, so a 40000×40000 frame (6.4e9 bytes) cannot wrap.
  // GrowRenderBuffer then refuses any size a vector cannot hold.
  const uint64_t bytes = uint64_t{4} * static_cast<uint64_t>(frame->width) * static_cast<uint64_t>(frame->height);
  if (!GrowRenderBuffer(bgra, bytes)) {
    OVIX_LOG(kTagVideoRender, "VideoRender BGRA buffer of %llu bytes unavailable size=%dx%d fmt=%d",
             static_cast<unsigned long long>(bytes), frame->width, frame->height, frame->format);
    return OVIX_ERR_FAILED;
  }
  switch (frame->format) {
    case OVIX_FORMAT_RGB32: ToBgra<OVIX_FORMAT_RGB32>(planes, bgra.data()); break;
    case OVIX_FORMAT_RGB24: ToBgra<OVIX_FORMAT_RGB24>(planes, bgra.data()); break;
    case OVIX_FORMAT_YUY2: ToBgra<OVIX_FORMAT_YUY2>(planes, bgra.data()); break;
    // Only NV12 can reach here, because LocateFramePlanes has already rejected every other format.
    default: ToBgra<OVIX_FORMAT_NV12>(planes, bgra.data()); break;
  }
  return OVIX_OK;
}

}  // namespace ovix
