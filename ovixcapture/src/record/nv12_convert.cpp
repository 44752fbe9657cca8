#include "record/nv12_convert.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/base/cpu_features.h"
#include "record/nv12_convert_avx2.h"

namespace ovix {
namespace {

// BT.601 limited range in 8-bit integer arithmetic; every result already
// lies within 16..235 (luma) and 16..240 (chroma).
inline uint8_t LumaOf(int b, int g, int r) { return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t UOf(int b, int g, int r) { return static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128); }
inline uint8_t VOf(int b, int g, int r) { return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

// Where the frame's rows are: the first row and the signed pitch of the
// luma (or packed) plane, and for NV12 the chroma plane's.
struct Source {
  const uint8_t* rows = nullptr;
  ptrdiff_t pitch = 0;
  const uint8_t* chroma = nullptr;
  ptrdiff_t chromaPitch = 0;
  int32_t width = 0, height = 0;

  const uint8_t* Row(int32_t y) const { return rows + pitch * y; }
  const uint8_t* ChromaRow(int32_t y) const { return chroma + chromaPitch * y; }
};

// The bytes one row of width pixels of format occupies (YUY2 in whole pairs).
size_t RowBytes(int32_t format, int32_t width) {
  const size_t w = static_cast<size_t>(width);
  switch (format) {
    case OVIX_FORMAT_YUY2: return (w + 1) / 2 * 4;
    case OVIX_FORMAT_RGB24: return w * 3;
    case OVIX_FORMAT_RGB32: return w * 4;
    default: return w;  // NV12 luma
  }
}

bool Locate(const OvixVideoFrame& f, Source& s) {
  if (!f.data[0] || f.width <= 0 || f.height <= 0) return false;
  s.width = f.width;
  s.height = f.height;
  s.rows = f.data[0];
  s.pitch = f.stride[0];
  if (f.format == OVIX_FORMAT_NV12) {
    // NV12 planes are top-down; a pitch of 0 means the width.
    if (f.stride[0] < 0) return false;
    if (f.stride[0] == 0) s.pitch = f.width;
  }
  if (static_cast<size_t>(std::llabs(s.pitch)) < RowBytes(f.format, f.width)) return false;
  if (f.format != OVIX_FORMAT_NV12) return true;
  // The chroma plane: its own pointer and pitch (the width when none is
  // given), or right below the luma rows.
  if (f.data[1]) {
    s.chroma = f.data[1];
    s.chromaPitch = f.stride[1] > 0 ? f.stride[1] : f.width;
  } else {
    s.chroma = f.data[0] + s.pitch * f.height;
    s.chromaPitch = s.pitch;
  }
  return static_cast<size_t>(s.chromaPitch) >= static_cast<size_t>(f.width + 1) / 2 * 2;
}

// Same size, one row each: the SIMD forms take the bulk, the scalar loops the
// rest, both giving the same bytes.

void Yuy2Row(const uint8_t* src, int32_t width, uint8_t* y, uint8_t* uv) {
  int32_t j = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; j + 16 <= width; j += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * j + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    // The odd bytes are U0 V0 U1 V1 ...: an NV12 chroma row as it stands.
    if (uv)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + j),
                       _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; j < width; ++j) {
    y[j] = src[2 * j];
    if (uv) uv[j] = src[2 * j + 1];
  }
}

template <int kBytes>
void RgbRowScalar(const uint8_t* src, int32_t from, int32_t width, uint8_t* y, uint8_t* uv) {
  for (int32_t j = from; j < width; ++j) {
    const uint8_t* p = src + kBytes * j;
    y[j] = LumaOf(p[0], p[1], p[2]);
    if (uv && j % 2 == 0) {
      uv[j] = UOf(p[0], p[1], p[2]);
      uv[j + 1] = VOf(p[0], p[1], p[2]);
    }
  }
}

#if defined(__SSE2__)
// Eight BGRA pixels as three vectors of 16-bit B, G and R.
inline void SplitBgra(const uint8_t* p, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i byte = _mm_set1_epi32(0xFF);
  b = _mm_packs_epi32(_mm_and_si128(lo, byte), _mm_and_si128(hi, byte));
  g = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 8), byte), _mm_and_si128(_mm_srli_epi32(hi, 8), byte));
  r = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, 16), byte), _mm_and_si128(_mm_srli_epi32(hi, 16), byte));
}

// The luma sums stay below 65,536 and the chroma sums within +-28,688, so
// 16-bit lanes hold them exactly (luma read unsigned, chroma signed).
inline __m128i Luma8(__m128i b, __m128i g, __m128i r) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129))),
                                    _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(25)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

inline __m128i Chroma8(__m128i a, __m128i b, __m128i c, int ka, int kb, int kc) {
  const __m128i sum = _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(static_cast<int16_t>(ka))),
                                                  _mm_mullo_epi16(b, _mm_set1_epi16(static_cast<int16_t>(kb)))),
                                    _mm_mullo_epi16(c, _mm_set1_epi16(static_cast<int16_t>(kc))));
  return _mm_add_epi16(_mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(128)), 8), _mm_set1_epi16(128));
}
#endif

void Rgb32Row(const uint8_t* src, int32_t width, uint8_t* y, uint8_t* uv) {
  int32_t j = platform::HasAvx2() ? avx2::Rgb32RowToNv12(src, width, y, uv) : 0;
#if defined(__SSE2__)
  for (; j + 8 <= width; j += 8) {
    __m128i b, g, r;
    SplitBgra(src + 4 * j, b, g, r);
    const __m128i luma = Luma8(b, g, r);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y + j), _mm_packus_epi16(luma, luma));
    if (uv) {
      const __m128i u = Chroma8(b, g, r, 112, 74, 38);
      const __m128i v = Chroma8(r, g, b, 112, 94, 18);
      // U | V << 8 per pixel; the even pixels' pairs are the chroma row.
      __m128i pairs = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0xFF)), _mm_slli_epi16(v, 8));
      pairs = _mm_shufflelo_epi16(pairs, _MM_SHUFFLE(3, 1, 2, 0));
      pairs = _mm_shufflehi_epi16(pairs, _MM_SHUFFLE(3, 1, 2, 0));
      pairs = _mm_shuffle_epi32(pairs, _MM_SHUFFLE(3, 1, 2, 0));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + j), pairs);
    }
  }
#endif
  RgbRowScalar<4>(src, j, width, y, uv);
}

void SameSize(const OvixVideoFrame& f, const Source& s, uint8_t* out) {
  const int32_t w = s.width, h = s.height;
  uint8_t* chroma = out + static_cast<size_t>(w) * h;
  for (int32_t i = 0; i < h; ++i) {
    uint8_t* y = out + static_cast<size_t>(w) * i;
    uint8_t* uv = i % 2 == 0 ? chroma + static_cast<size_t>(w) * (i / 2) : nullptr;
    switch (f.format) {
      case OVIX_FORMAT_YUY2: Yuy2Row(s.Row(i), w, y, uv); break;
      case OVIX_FORMAT_RGB32: Rgb32Row(s.Row(i), w, y, uv); break;
      case OVIX_FORMAT_RGB24: RgbRowScalar<3>(s.Row(i), 0, w, y, uv); break;
      default:  // NV12
        std::memcpy(y, s.Row(i), static_cast<size_t>(w));
        if (uv) std::memcpy(uv, s.ChromaRow(i / 2), static_cast<size_t>(w));
        break;
    }
  }
}

// Any size: the source column of every output column (and the chroma pair
// of every even one) looked up in tables made once per picture.
void Scaled(const OvixVideoFrame& f, const Source& s, int32_t w, int32_t h, uint8_t* out) {
  const int bytes = f.format == OVIX_FORMAT_YUY2 ? 2 : f.format == OVIX_FORMAT_RGB24 ? 3 : f.format == OVIX_FORMAT_RGB32 ? 4 : 1;
  std::vector<uint32_t> column(static_cast<size_t>(w)), pair(static_cast<size_t>(w));
  for (int32_t j = 0; j < w; ++j) {
    const auto sx = static_cast<uint32_t>(int64_t{s.width} * j / w);
    const uint32_t sx2 = sx & ~1u;
    column[static_cast<size_t>(j)] = sx * static_cast<uint32_t>(bytes);
    // YUY2: U of the pixel pair (V two bytes on); NV12: U in the chroma row.
    pair[static_cast<size_t>(j)] = f.format == OVIX_FORMAT_YUY2 ? 2 * sx2 + 1 : sx2;
  }
  uint8_t* chroma = out + static_cast<size_t>(w) * h;
  for (int32_t i = 0; i < h; ++i) {
    const auto sy = static_cast<int32_t>(int64_t{s.height} * i / h);
    const uint8_t* row = s.Row(sy);
    uint8_t* y = out + static_cast<size_t>(w) * i;
    uint8_t* uv = i % 2 == 0 ? chroma + static_cast<size_t>(w) * (i / 2) : nullptr;
    switch (f.format) {
      case OVIX_FORMAT_YUY2:
        for (int32_t j = 0; j < w; ++j) y[j] = row[column[static_cast<size_t>(j)]];
        if (uv)
          for (int32_t j = 0; j < w; j += 2) {
            const uint8_t* p = row + pair[static_cast<size_t>(j)];
            uv[j] = p[0];
            uv[j + 1] = p[2];
          }
        break;
      case OVIX_FORMAT_RGB24:
      case OVIX_FORMAT_RGB32:
        for (int32_t j = 0; j < w; ++j) {
          const uint8_t* p = row + column[static_cast<size_t>(j)];
          y[j] = LumaOf(p[0], p[1], p[2]);
        }
        if (uv)
          for (int32_t j = 0; j < w; j += 2) {
            const uint8_t* p = row + column[static_cast<size_t>(j)];
            uv[j] = UOf(p[0], p[1], p[2]);
            uv[j + 1] = VOf(p[0], p[1], p[2]);
          }
        break;
      default: {  // NV12
        for (int32_t j = 0; j < w; ++j) y[j] = row[column[static_cast<size_t>(j)]];
        if (uv) {
          const uint8_t* c = s.ChromaRow(sy / 2);
          for (int32_t j = 0; j < w; j += 2) {
            uv[j] = c[pair[static_cast<size_t>(j)]];
            uv[j + 1] = c[pair[static_cast<size_t>(j)] + 1];
          }
        }
        break;
      }
    }
  }
}

}  // namespace

bool CanConvertToNv12(int32_t format) {
  return format == OVIX_FORMAT_YUY2 || format == OVIX_FORMAT_NV12 || format == OVIX_FORMAT_RGB24 ||
         format == OVIX_FORMAT_RGB32;
}

int ConvertToNv12(const OvixVideoFrame& frame, int32_t width, int32_t height, uint8_t* out) {
  if (!CanConvertToNv12(frame.format)) return OVIX_ERR_UNSUPPORTED;
  Source source;
  if (!out || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || !Locate(frame, source))
    return OVIX_ERR_INVALID_ARG;
  if (frame.width == width && frame.height == height) {
    SameSize(frame, source, out);
  } else {
    Scaled(frame, source, width, height, out);
  }
  return OVIX_OK;
}

}  // namespace ovix
