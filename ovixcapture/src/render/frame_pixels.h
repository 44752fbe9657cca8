// Reading any pixel of an uncompressed frame (YUY2, NV12, RGB24, RGB32) as
// 8-bit B, G, R, shared by the renderer's BGRA conversion and its target
// conversion so both see the same picture. Missing pitches are the packed
// ones; YUV pixels go through the BT.601 limited-range integer conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ovixcapture.h"
#include "render/bt601_pixel.h"

namespace ovix {

struct FramePlanes {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* rows = nullptr;  // luma plane, or the only plane
  ptrdiff_t pitch = 0;
  const uint8_t* chroma = nullptr;  // NV12 only
  ptrdiff_t chromaPitch = 0;
};

// True when frame's format is one of the four readable ones; planes then
// tells where its rows are. Does not check the pixel pointer or the size.
bool LocateFramePlanes(const OvixVideoFrame& frame, FramePlanes& planes);

// B, G, R of pixel (x, y), 0 <= x < width, 0 <= y < height.
template <int32_t kFormat>
inline void ReadBgr(const FramePlanes& p, int32_t x, int32_t y, uint8_t* bgr) {
  const uint8_t* row = p.rows + p.pitch * y;
  if constexpr (kFormat == OVIX_FORMAT_RGB32 || kFormat == OVIX_FORMAT_RGB24) {
    const uint8_t* px = row + static_cast<ptrdiff_t>(kFormat == OVIX_FORMAT_RGB32 ? 4 : 3) * x;
    bgr[0] = px[0];
    bgr[1] = px[1];
    bgr[2] = px[2];
  } else if constexpr (kFormat == OVIX_FORMAT_YUY2) {
    const int32_t first = x & ~1;
    const uint8_t* pair = row + 2 * static_cast<ptrdiff_t>(first);
    // The last pair of an odd width holds only Y0 and U: its V is not there,
    // so U stands in for it.
    const bool whole = first + 1 < p.width;
    Bt601ToBgr(pair[(x & 1) ? 2 : 0], pair[1], pair[whole ? 3 : 1], bgr);
  } else {
    static_assert(kFormat == OVIX_FORMAT_NV12);
    const uint8_t* uv = p.chroma + p.chromaPitch * (y / 2) + (x & ~1);
    // An odd width whose chroma rows are only as long as the luma rows ends
    // each with a U alone: U stands in for the V that is not there.
    const bool whole = (x & ~1) + 1 < p.chromaPitch;
    Bt601ToBgr(row[x], uv[0], uv[whole ? 1 : 0], bgr);
  }
}

}  // namespace ovix
