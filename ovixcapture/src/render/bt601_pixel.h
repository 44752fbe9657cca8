// BT.601 limited-range conversions in 8-bit integer arithmetic, the renderer's
// CPU form of YUV <-> RGB: one pixel's Y, U, V to B, G, R, and B, G, R back to
// Y, U, V. The shifts are arithmetic shifts of 32-bit signed values.
#pragma once

#include <cstdint>

namespace ovix {

inline uint8_t ClampToByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// bgr receives B, G, R in this order.
inline void Bt601ToBgr(int32_t y, int32_t u, int32_t v, uint8_t* bgr) {
  // Luma below black is black: the scaled luma never goes negative.
  const int32_t c = y >= 16 ? 298 * (y - 16) : 0;
  const int32_t d = u - 128, e = v - 128;
  bgr[0] = ClampToByte((c + 516 * d + 128) >> 8);
  bgr[1] = ClampToByte((c - 100 * d - 208 * e + 128) >> 8);
  bgr[2] = ClampToByte((c + 409 * e + 128) >> 8);
}

// Every result already lies within 16..235 (luma) and 16..240 (chroma).
inline uint8_t Bt601Luma(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline uint8_t Bt601U(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
}
inline uint8_t Bt601V(int32_t b, int32_t g, int32_t r) {
  return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace ovix
