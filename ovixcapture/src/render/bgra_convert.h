// The renderer's CPU conversion of one uncompressed frame (RGB32, RGB24, YUY2,
// NV12) into packed B, G, R, A rows, used to upload RGB24 frames and to take
// snapshots.
#pragma once

#include <cstdint>
#include <vector>

#include "ovixcapture.h"

namespace ovix {

// Fills bgra with width x height x 4 bytes, top row first, alpha 255; the
// buffer only grows, so one kept across frames is reused. A stride of 0 or
// less means the packed one. Returns OVIX_OK; OVIX_ERR_INVALID_ARG for a
// missing frame or pixels or an empty size; OVIX_ERR_UNSUPPORTED for any other
// pixel format; OVIX_ERR_FAILED when the buffer cannot be had.
int ConvertFrameToBgra(const OvixVideoFrame* frame, std::vector<uint8_t>& bgra);

}  // namespace ovix
