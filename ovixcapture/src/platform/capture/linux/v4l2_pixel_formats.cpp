/*
 * Maps between V4L2 pixel formats and subtype codes, builds the media type of a delivered frame
 * and converts frame intervals. Several V4L2 formats fold into one subtype, so the way back picks
 * one of them.
 */
#include "platform/capture/linux/v4l2_pixel_formats.h"

#include <linux/videodev2.h>

namespace ovix::platform::v4l2 {

uint32_t SubtypeFromPixelFormat(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV: return subtype::kYUY2;
    case V4L2_PIX_FMT_NV12: return subtype::kNV12;
    case V4L2_PIX_FMT_BGR24: return subtype::kRGB24;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
    case V4L2_PIX_FMT_ABGR32: return subtype::kRGB32;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return subtype::kMJPG;
    case V4L2_PIX_FMT_H264: return subtype::kH264;
    default: return subtype::kNull;
  }
}

uint32_t PixelFormatFromSubtype(uint32_t sub) {
  switch (sub) {
    case subtype::kYUY2: return V4L2_PIX_FMT_YUYV;
    case subtype::kNV12: return V4L2_PIX_FMT_NV12;
    case subtype::kRGB24: return V4L2_PIX_FMT_BGR24;
    // Of the three BGR32 formats, requests go out as XBGR32, whose fourth byte is unused.
    case subtype::kRGB32: return V4L2_PIX_FMT_XBGR32;
    case subtype::kMJPG: return V4L2_PIX_FMT_MJPEG;
    case subtype::kH264:
    case subtype::kh264:
    case subtype::kAVC1:
    case subtype::kavc1: return V4L2_PIX_FMT_H264;
    default: return 0;
  }
}

MediaType TypeFromV4l2(uint32_t pixelFormat, uint32_t width, uint32_t height, int64_t avgTimePerFrame) {
  const uint32_t sub = SubtypeFromPixelFormat(pixelFormat);
  const bool rgb = sub == subtype::kRGB24 || sub == subtype::kRGB32;
  const auto h = static_cast<int32_t>(height);
  // RGB gets a negative height to mark it top-down: 640x480 BGR24 gives width 640 and height -480,
  // while YUYV keeps 480.
  MediaType mt = VideoType(sub, static_cast<int32_t>(width), rgb ? -h : h, avgTimePerFrame);
  if (sub == subtype::kH264) {  // compressed video comes with the longer header
    mt.formatType = FormatKind::VideoInfo2;
    mt.cbFormat = kVideoInfo2Size;
  }
  return mt;
}

int64_t IntervalTo100ns(uint32_t numerator, uint32_t denominator) {
  if (denominator == 0) return 0;
  // The product is formed in 64 bits, so no 32-bit numerator overflows; for example, 1/30 s gives
  // 10,000,000 / 30 = 333,333.
  return static_cast<int64_t>(numerator) * 10'000'000 / denominator;
}

}  // namespace ovix::platform::v4l2
