// The renderer's target conversion: a frame brought on the CPU to the
// configured width, height and pixel format before it is uploaded, by
// nearest-neighbour sampling.
#pragma once

#include <cstdint>
#include <vector>

#include "ovixcapture.h"

namespace ovix {

// A target width or height below 1 keeps the frame's; format 0 or MJPG keeps
// its format. When size and format already match, out is a copy of frame's
// record (same pixels). Otherwise out is a fresh record, all zero but width,
// height, format, timestamp, frameIndex, data and stride, whose packed pixels
// live in buffer (grown as needed, reused across frames): RGB32 (alpha 255),
// RGB24, YUY2 (rows of whole pairs), or NV12 (luma pitch the width, chroma
// right after the luma with the width rounded up to even as pitch).
// Returns OVIX_OK; OVIX_ERR_INVALID_ARG for an empty frame, or one without
// pixels that needs converting; OVIX_ERR_UNSUPPORTED for a target format other
// than those four or a frame format that cannot be read (only YUY2, NV12,
// RGB24 and RGB32 can); OVIX_ERR_FAILED when the buffer cannot be had.
int ConvertToRenderTarget(const OvixVideoFrame& frame, const OvixVideoRenderConfig& target,
                          std::vector<uint8_t>& buffer, OvixVideoFrame& out);

}  // namespace ovix
