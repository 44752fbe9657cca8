// V4L2 pixel formats as the library's media types. V4L2 frames are top-down;
// the media types mark top-down RGB with a negative height, so that the
// intake does not turn them over. BGR24 is B,G,R in memory and the BGR32
// family B,G,R,X: the byte orders of RGB24 and RGB32.
#pragma once

#include <cstdint>

#include "platform/capture/media_type.h"

namespace ovix::platform::v4l2 {

// The subtype of a V4L2 pixel format; subtype::kNull for one the library
// does not take.
uint32_t SubtypeFromPixelFormat(uint32_t pixelFormat);

// The V4L2 pixel format a subtype is asked for with; 0 when none.
uint32_t PixelFormatFromSubtype(uint32_t sub);

// The media type of a frame the device delivers: width and height as V4L2
// reports them (height positive).
MediaType TypeFromV4l2(uint32_t pixelFormat, uint32_t width, uint32_t height, int64_t avgTimePerFrame);

// A V4L2 frame interval in 100 ns units; 0 when it has no denominator.
int64_t IntervalTo100ns(uint32_t numerator, uint32_t denominator);

}  // namespace ovix::platform::v4l2
