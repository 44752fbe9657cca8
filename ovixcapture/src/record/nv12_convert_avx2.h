// The AVX2 form of the recorder's RGB32 row conversion, chosen at run time.
// It handles a whole number of 16-pixel groups and returns how many pixels it
// did; the caller finishes the row. Bytes identical to the scalar loop.
#pragma once

#include <cstdint>

namespace ovix::avx2 {

// One row of width BGRA pixels into width luma bytes and, when uv is not
// null, the chroma pairs of its even pixels.
int32_t Rgb32RowToNv12(const uint8_t* src, int32_t width, uint8_t* y, uint8_t* uv);

}  // namespace ovix::avx2
