/*
 * Brings a captured frame on the CPU to the renderer's configured size and pixel format.
 * ConvertToRenderTarget resolves the target, using the frame's own size or format where none is
 * set, and passes the frame on untouched when nothing differs. Otherwise it sizes a reusable
 * buffer and maps each target column to a source column. It then runs Scale, instantiated for the
 * source format. Scale takes each target row's source row by integer proportion, reads BGR with
 * ReadBgr, and writes RGB32, RGB24 or BT.601 YUY2 or NV12 samples.
 */
#include "render/target_convert.h"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "core/log.h"
#include "core/log_tags.h"
#include "render/frame_pixels.h"
#include "render/render_buffer.h"

namespace ovix {

namespace {

// The resolved target and its plane pitches, filled by ConvertToRenderTarget before Scale runs.
struct TargetLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t format = 0;
  ptrdiff_t rowBytes = 0;    // main plane pitch
  ptrdiff_t chromaPitch = 0;  // NV12: the width rounded up to even
};

// Preconditions: column has t.width entries and dst holds the full layout sized by
// ConvertToRenderTarget. The source format is a template argument, so it is chosen once per frame,
// outside the pixel loops.
template <int32_t kSource>
void Scale(const FramePlanes& src, const TargetLayout& t, const int32_t* column, uint8_t* dst) {
  // Used only for NV12, where the luma pitch equals the width, so the chroma plane starts right
  // after width*height luma bytes.
  uint8_t* chroma = dst + static_cast<ptrdiff_t>(t.width) * t.height;
  uint8_t bgr[3], next[3];
  for (int32_t i = 0; i < t.height; ++i) {
    // The product is 64-bit to avoid overflow, and the result always stays below src.height.
    // Example: source 1080 rows, target 720, i = 719 gives 776520/720 = 1078.
    const auto sy = static_cast<int32_t>(int64_t{src.height} * i / t.height);
    uint8_t* row = dst + t.rowBytes * i;
    switch (t.format) {
      case OVIX_FORMAT_RGB32:
        for (int32_t j = 0; j < t.width; ++j) {
          ReadBgr<kSource>(src, column[j], sy, row + 4 * static_cast<ptrdiff_t>(j));
          row[4 * static_cast<ptrdiff_t>(j) + 3] = 255;
        }
        break;
      case OVIX_FORMAT_RGB24:
        for (int32_t j = 0; j < t.width; ++j) ReadBgr<kSource>(src, column[j], sy, row + 3 * static_cast<ptrdiff_t>(j));
        break;
      case OVIX_FORMAT_YUY2:
        // An odd width's last pair repeats its only pixel.
        for (int32_t j = 0; j < t.width; j += 2) {
          ReadBgr<kSource>(src, column[j], sy, bgr);
          // With width 5, j = 4 reads column[4] twice; the row is 2*evenWidth = 12 bytes, so
          // pair[3] at byte 11 is in bounds.
          ReadBgr<kSource>(src, column[std::min(j + 1, t.width - 1)], sy, next);
          uint8_t* pair = row + 2 * static_cast<ptrdiff_t>(j);
          pair[0] = Bt601Luma(bgr[0], bgr[1], bgr[2]);
          // The sum of two chroma bytes (at most 510) is halved by the shift, rounding down.
          pair[1] = static_cast<uint8_t>((Bt601U(bgr[0], bgr[1], bgr[2]) + Bt601U(next[0], next[1], next[2])) >> 1);
          pair[2] = Bt601Luma(next[0], next[1], next[2]);
          pair[3] = static_cast<uint8_t>((Bt601V(bgr[0], bgr[1], bgr[2]) + Bt601V(next[0], next[1], next[2])) >> 1);
        }
        break;
      default: {  // NV12: each 2x2 block's chroma is its top-left sample's.
        // Only even rows write chroma row i/2. With an odd height the last row is even and fills
        // chroma row (height+1)/2-1.
        uint8_t* uv = i % 2 == 0 ? chroma + t.chromaPitch * (i / 2) : nullptr;
        for (int32_t j = 0; j < t.width; ++j) {
          ReadBgr<kSource>(src, column[j], sy, bgr);
          row[j] = Bt601Luma(bgr[0], bgr[1], bgr[2]);
          // uv[j+1] stays inside the row because chromaPitch is the width rounded up to even:
          // width 5, j = 4 writes uv[4] and uv[5] of a 6-byte row.
          if (uv && j % 2 == 0) {
            uv[j] = Bt601U(bgr[0], bgr[1], bgr[2]);
            uv[j + 1] = Bt601V(bgr[0], bgr[1], bgr[2]);
          }
        }
        break;
      }
    }
  }
}

}  // namespace

int ConvertToRenderTarget(const OvixVideoFrame& frame, const OvixVideoRenderConfig& target,
                          std::vector<uint8_t>& buffer, OvixVideoFrame& out) {
  if (frame.width < 1 || frame.height < 1) return OVIX_ERR_INVALID_ARG;
  TargetLayout t;
  t.width = target.width >= 1 ? target.width : frame.width;
  t.height = target.height >= 1 ? target.height : frame.height;
  // MJPG as a target counts as keep, since Scale writes only uncompressed layouts.
  t.format = target.format == 0 || target.format == OVIX_FORMAT_MJPG ? frame.format : target.format;
  // This check comes before the data[0] check, so an unchanged frame is passed on as it is, and
  // the buffer is left alone.
  if (t.width == frame.width && t.height == frame.height && t.format == frame.format) {
    out = frame;
    return OVIX_OK;
  }
  if (!frame.data[0]) return OVIX_ERR_INVALID_ARG;

  // Rounds up to even, for example 5 becomes 6. It gives the YUY2 row bytes and the NV12 chroma
  // pitch.
  const int64_t evenWidth = (int64_t{t.width} + 1) & ~int64_t{1};
  int64_t rowBytes;
  switch (t.format) {
    case OVIX_FORMAT_RGB32: rowBytes = 4 * int64_t{t.width}; break;
    case OVIX_FORMAT_RGB24: rowBytes = 3 * int64_t{t.width}; break;
    case OVIX_FORMAT_YUY2: rowBytes = 2 * evenWidth; break;
    case OVIX_FORMAT_NV12: rowBytes = t.width; break;
    default:
      OVIX_LOG(kTagVideoRender, "VideoRender unsupported target format=%d", t.format);
      return OVIX_ERR_UNSUPPORTED;
  }
  FramePlanes src;
  if (!LocateFramePlanes(frame, src)) {
    OVIX_LOG(kTagVideoRender, "VideoRender unsupported pixel format=%d", frame.format);
    return OVIX_ERR_UNSUPPORTED;
  }
  const bool nv12 = t.format == OVIX_FORMAT_NV12;
  // NV12 at 5x3 needs 5*3 luma plus 6*2 chroma bytes, 27 in all.
  const uint64_t bytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(t.height) +
                         (nv12 ? static_cast<uint64_t>(evenWidth) * static_cast<uint64_t>((int64_t{t.height} + 1) / 2) : 0);
  // The record's pitches are 32-bit: a wider row cannot be described.
  std::vector<int32_t> column;
  bool ready = rowBytes <= INT32_MAX && (!nv12 || evenWidth <= INT32_MAX) && GrowRenderBuffer(buffer, bytes);
  if (ready) {
    // A failed allocation throws; it is turned into the OVIX_ERR_FAILED path below.
    try {
      column.resize(static_cast<size_t>(t.width));
    } catch (const std::exception&) {
      ready = false;
    }
  }
  if (!ready) {
    OVIX_LOG(kTagVideoRender, "VideoRender target buffer of %llu bytes unavailable size=%dx%d fmt=%d",
             static_cast<unsigned long long>(bytes), t.width, t.height, t.format);
    return OVIX_ERR_FAILED;
  }
  // Example: source width 1920, target 1280, j = 1279 maps to 1920*1279/1280 = 1918.
  for (int32_t j = 0; j < t.width; ++j) column[static_cast<size_t>(j)] = static_cast<int32_t>(int64_t{frame.width} * j / t.width);
  t.rowBytes = static_cast<ptrdiff_t>(rowBytes);
  t.chromaPitch = static_cast<ptrdiff_t>(evenWidth);

  switch (frame.format) {
    case OVIX_FORMAT_RGB32: Scale<OVIX_FORMAT_RGB32>(src, t, column.data(), buffer.data()); break;
    case OVIX_FORMAT_RGB24: Scale<OVIX_FORMAT_RGB24>(src, t, column.data(), buffer.data()); break;
    case OVIX_FORMAT_YUY2: Scale<OVIX_FORMAT_YUY2>(src, t, column.data(), buffer.data()); break;
    // Any format other than the three named cases is read as NV12.
    default: Scale<OVIX_FORMAT_NV12>(src, t, column.data(), buffer.data()); break;
  }

  out = OvixVideoFrame{};
  out.width = t.width;
  out.height = t.height;
  out.format = t.format;
  out.timestamp = frame.timestamp;
  out.frameIndex = frame.frameIndex;
  out.data[0] = buffer.data();
  out.stride[0] = static_cast<int32_t>(rowBytes);
  if (nv12) {
    // The same offset Scale uses for the chroma plane.
    out.data[1] = buffer.data() + static_cast<ptrdiff_t>(t.width) * t.height;
    out.stride[1] = static_cast<int32_t>(evenWidth);
  }
  return OVIX_OK;
}

}  // namespace ovix
