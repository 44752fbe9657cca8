#include "record/nv12_convert_avx2.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ovix::avx2 {

#if defined(__x86_64__)

namespace {

// 16 BGRA pixels as 16-bit B, G and R. packs works per 128-bit half, so the
// lanes hold pixels 0-3, 8-11 | 4-7, 12-15; Gather16 puts results back.
__attribute__((target("avx2"))) inline void SplitBgra(const uint8_t* p, __m256i& b, __m256i& g, __m256i& r) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i byte = _mm256_set1_epi32(0xFF);
  b = _mm256_packs_epi32(_mm256_and_si256(lo, byte), _mm256_and_si256(hi, byte));
  g = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 8), byte),
                         _mm256_and_si256(_mm256_srli_epi32(hi, 8), byte));
  r = _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(lo, 16), byte),
                         _mm256_and_si256(_mm256_srli_epi32(hi, 16), byte));
}

// The dwords 0, 4, 1, 5 of v, in pixel order, as 128 bits.
__attribute__((target("avx2"))) inline __m128i Gather16(__m256i v) {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0)));
}

// As the SSE2 form: luma sums below 65,536 read unsigned, chroma sums within
// +-28,688 read signed, exact in 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i Luma(__m256i b, __m256i g, __m256i r) {
  const __m256i sum =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(66)), _mm256_mullo_epi16(g, _mm256_set1_epi16(129))),
                       _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(25)), _mm256_set1_epi16(128)));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

__attribute__((target("avx2"))) inline __m256i Chroma(__m256i a, __m256i b, __m256i c, int16_t ka, int16_t kb,
                                                      int16_t kc) {
  const __m256i sum = _mm256_sub_epi16(_mm256_sub_epi16(_mm256_mullo_epi16(a, _mm256_set1_epi16(ka)),
                                                        _mm256_mullo_epi16(b, _mm256_set1_epi16(kb))),
                                       _mm256_mullo_epi16(c, _mm256_set1_epi16(kc)));
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(128)), 8), _mm256_set1_epi16(128));
}

}  // namespace

__attribute__((target("avx2"))) int32_t Rgb32RowToNv12(const uint8_t* src, int32_t width, uint8_t* y, uint8_t* uv) {
  int32_t j = 0;
  for (; j + 16 <= width; j += 16) {
    __m256i b, g, r;
    SplitBgra(src + 4 * j, b, g, r);
    const __m256i luma = Luma(b, g, r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j), Gather16(_mm256_packus_epi16(luma, luma)));
    if (uv) {
      const __m256i u = Chroma(b, g, r, 112, 74, 38);
      const __m256i v = Chroma(r, g, b, 112, 94, 18);
      // U | V << 8 per pixel; the even pixels' words are the chroma pairs.
      const __m256i pairs = _mm256_or_si256(_mm256_and_si256(u, _mm256_set1_epi16(0xFF)), _mm256_slli_epi16(v, 8));
      const __m256i even = _mm256_and_si256(pairs, _mm256_set1_epi32(0xFFFF));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + j), Gather16(_mm256_packus_epi32(even, even)));
    }
  }
  return j;
}

#else

int32_t Rgb32RowToNv12(const uint8_t*, int32_t, uint8_t*, uint8_t*) { return 0; }

#endif

}  // namespace ovix::avx2
