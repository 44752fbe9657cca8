// The recorder's picture conversion: any uncompressed frame (YUY2, NV12,
// RGB24, RGB32) into an NV12 picture of the recorded size, by
// nearest-neighbour sampling. Output row i reads source row H0 * i / H,
// output column j source column W0 * j / W; each 2x2 block takes its chroma
// from its top-left sample (RGB through BT.601 limited-range integer
// arithmetic, YUV from the sample's own chroma). An NV12 frame of exactly the
// recorded size is copied.
#pragma once

#include <cstdint>

#include "ovixcapture.h"

namespace ovix {

// Whether ConvertToNv12 takes frames of this pixel format.
bool CanConvertToNv12(int32_t format);

// Fills out (width x height luma bytes, then height / 2 rows of width
// interleaved U, V bytes) from frame. width and height must be even and
// positive. Returns 0; -4 for a format it does not take; -2 for a frame it
// cannot read safely: no pixels, a size below 1, rows shorter than the width
// needs, or an NV12 frame with a negative luma pitch.
int ConvertToNv12(const OvixVideoFrame& frame, int32_t width, int32_t height, uint8_t* out);

}  // namespace ovix
