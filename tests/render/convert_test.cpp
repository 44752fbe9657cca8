// The renderer's CPU pixel work: the BGRA conversion and the target
// conversion, checked against a plain model of the BT.601 integer formulas
// and of nearest-neighbour sampling written here, for every pixel format at
// odd and even sizes, with padded, missing and negative pitches.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "render/bgra_convert.h"
#include "render/bt601_pixel.h"
#include "render/target_convert.h"
#include "support/log_capture.h"

namespace ovix::test {

namespace {

constexpr int32_t kReadable[] = {OVIX_FORMAT_YUY2, OVIX_FORMAT_NV12, OVIX_FORMAT_RGB24, OVIX_FORMAT_RGB32};

enum class Pitch { kPadded, kZero, kNegative };

// Bytes in one unpadded row: YUY2 gets 2 per pixel even at an odd width, so a width of 7 packs 14
// bytes, ending in a half pair that holds a Y and a U but no second Y or V. The default branch
// serves NV12, whose luma is one byte per pixel.
int PackedRowBytes(int32_t format, int w) {
  switch (format) {
    case OVIX_FORMAT_YUY2: return 2 * w;
    case OVIX_FORMAT_RGB24: return 3 * w;
    case OVIX_FORMAT_RGB32: return 4 * w;
    default: return w;
  }
}

// A frame of pseudo-random bytes. The pitch fields are padded values, 0 or
// negative (the last two mean packed rows), the chroma pitch's apart from the
// luma's; NV12 chroma is reached through data[1] (placed after a gap of junk)
// or, without it, right below the luma.
struct Source {
  std::vector<uint8_t> bytes;
  OvixVideoFrame frame{};
  size_t pitch = 0, chromaOffset = 0, chromaPitch = 0;

  // The defaults give padded pitches for both planes and an NV12 chroma plane reached through
  // data[1].
  Source(int32_t format, int w, int h, Pitch mode = Pitch::kPadded, bool chromaPointer = true, Pitch chromaMode = Pitch::kPadded) {
    const size_t packed = static_cast<size_t>(PackedRowBytes(format, w));
    // A padded row is 12 bytes longer than its pixels. Zero and negative pitch fields describe
    // packed rows, so in those modes the bytes are laid out packed.
    pitch = mode == Pitch::kPadded ? packed + 12 : packed;
    const bool nv12 = format == OVIX_FORMAT_NV12;
    // A padded chroma row is the width rounded up to even plus 6, so width 7 gives 14. A packed
    // one is just w bytes, so for an odd width the last U,V pair is one byte short and has no V;
    // PixelAt models that.
    chromaPitch = chromaMode == Pitch::kPadded ? static_cast<size_t>((w + 1) / 2 * 2 + 6) : static_cast<size_t>(w);
    // Chroma starts after the whole luma plane, plus a 32-byte gap of random bytes when data[1]
    // points at it. Without the pointer, the converter must find chroma directly below the luma.
    chromaOffset = pitch * h + (chromaPointer ? 32 : 0);
    // Only NV12 adds chroma rows: (h+1)/2 of them, so an odd height still gets a row for its last
    // luma row.
    bytes.resize(chromaOffset + (nv12 ? chromaPitch * ((h + 1) / 2) : 0));
    // The seed mixes size and format, so each case gets different bytes. The loop below is a
    // linear congruential generator that keeps the top byte of each state.
    uint32_t state = 0x2545F491u * static_cast<uint32_t>(w * 131 + h * 17 + format);
    for (auto& b : bytes) {
      state = state * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(state >> 24);
    }
    // A negative field is -(value) - 8. For value 21 it gives -29, so its magnitude is never the
    // real pitch.
    const auto field = [](Pitch m, size_t value) {
      return m == Pitch::kPadded ? static_cast<int32_t>(value) : m == Pitch::kZero ? 0 : -static_cast<int32_t>(value) - 8;
    };
    frame.data[0] = bytes.data();
    frame.stride[0] = field(mode, pitch);
    if (nv12) {
      // A null data[1] asks the converter to find NV12 chroma below the luma.
      frame.data[1] = chromaPointer ? bytes.data() + chromaOffset : nullptr;
      frame.stride[1] = field(chromaMode, chromaPitch);
    }
    frame.width = w;
    frame.height = h;
    frame.format = format;
    // Nonzero reserved, timestamp and index let the record comparisons see which fields are
    // copied. A pass-through keeps reserved = 9, while the converted record in the target test
    // expects it zeroed.
    frame.reserved = 9;
    frame.timestamp = 123456789;
    frame.frameIndex = 42;
  }
};

struct Bgr {
  int b, g, r;
};

int Clamp(int v) { return std::clamp(v, 0, 255); }

// BT.601 limited range to BGR with 8-bit fixed-point weights and rounding. For example, y=235,
// u=v=128 gives c=65262, and (65262+128)>>8 = 255 in each channel, while y=16 gives 0.
Bgr Yuv601(int y, int u, int v) {
  // Luma under 16 is treated as 16. Otherwise y=3 would make c = -3874, and the chroma terms could
  // lift the result above black.
  const int c = y >= 16 ? 298 * (y - 16) : 0;
  u -= 128;
  v -= 128;
  // The shifts of negative sums floor instead of truncating, a behaviour C++20 guarantees for >>
  // on signed ints. The converter must match that.
  return {Clamp((c + 516 * u + 128) >> 8), Clamp((c - 100 * u - 208 * v + 128) >> 8), Clamp((c + 409 * v + 128) >> 8)};
}
// Limited-range luma: black gives 16, and white gives (220*255+128)>>8 + 16 = 235.
int LumaOf(Bgr p) { return ((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16; }
// For a pixel with b=0, g=r=255, the sum -28432 shifts to -112, so U is 16. Truncation would give
// 17.
int UOf(Bgr p) { return ((112 * p.b - 74 * p.g - 38 * p.r + 128) >> 8) + 128; }
int VOf(Bgr p) { return ((112 * p.r - 94 * p.g - 18 * p.b + 128) >> 8) + 128; }

// Reads the source through Source's own bookkeeping (pitch, chromaOffset, chromaPitch), never
// through frame.stride. The expected picture therefore does not depend on how the converter reads
// zero or negative stride fields.
Bgr PixelAt(const Source& s, int x, int y) {
  const uint8_t* row = s.bytes.data() + s.pitch * y;
  switch (s.frame.format) {
    case OVIX_FORMAT_RGB32: return {row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    case OVIX_FORMAT_RGB24: return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case OVIX_FORMAT_YUY2: {
      const uint8_t* pair = row + 4 * (x / 2);
      // Whether this pair has a second pixel. The last pair of an odd width has no V byte at
      // pair[3], so its U is reused as V.
      const bool whole = x / 2 * 2 + 1 < s.frame.width;
      // Within a YUY2 pair, bytes 0 and 2 are the two lumas, byte 1 is U and byte 3 is V.
      return Yuv601(pair[x % 2 == 0 ? 0 : 2], pair[1], whole ? pair[3] : pair[1]);
    }
    default: {
      // NV12 shares one U,V byte pair per 2x2 block: chroma row y/2, byte offset x/2*2.
      const uint8_t* uv = s.bytes.data() + s.chromaOffset + s.chromaPitch * (y / 2) + x / 2 * 2;
      // Chroma rows too short for an odd width's last V: U stands in.
      const bool whole = x / 2 * 2 + 1 < static_cast<int>(s.chromaPitch);
      return Yuv601(row[x], uv[0], whole ? uv[1] : uv[0]);
    }
  }
}

// Rows are packed with no padding, four bytes per pixel in B, G, R, A order, and alpha is always
// 255.
std::vector<uint8_t> ExpectedBgra(const Source& s) {
  std::vector<uint8_t> out;
  for (int y = 0; y < s.frame.height; ++y)
    for (int x = 0; x < s.frame.width; ++x) {
      const Bgr p = PixelAt(s, x, y);
      out.insert(out.end(), {static_cast<uint8_t>(p.b), static_cast<uint8_t>(p.g), static_cast<uint8_t>(p.r), 255});
    }
  return out;
}

// The converted picture: main plane, and for NV12 the chroma plane.
struct Planes {
  std::vector<uint8_t> main, chroma;
};

// Nearest-neighbour source index is floor(sw*j/tw), computed in 64 bits. With sw=7 and tw=8, j=7
// reads column 49/8 = 6. n is tw rounded up to even: the pixel count of a YUY2 row and the byte
// width of an NV12 chroma row.
Planes ExpectedTarget(const Source& s, int tw, int th, int32_t tf) {
  const int n = (tw + 1) / 2 * 2;
  const auto at = [&](int j, int i) {
    return PixelAt(s, static_cast<int>(int64_t{s.frame.width} * j / tw), static_cast<int>(int64_t{s.frame.height} * i / th));
  };
  Planes out;
  for (int i = 0; i < th; ++i) {
    for (int j = 0; j < tw; ++j) {
      const Bgr p = at(j, i);
      const auto b = static_cast<uint8_t>(p.b), g = static_cast<uint8_t>(p.g), r = static_cast<uint8_t>(p.r);
      if (tf == OVIX_FORMAT_RGB32) out.main.insert(out.main.end(), {b, g, r, 255});
      if (tf == OVIX_FORMAT_RGB24) out.main.insert(out.main.end(), {b, g, r});
      if (tf == OVIX_FORMAT_NV12) out.main.push_back(static_cast<uint8_t>(LumaOf(p)));
    }
    // Each YUY2 pair floors the mean of its two pixels' U and V. At an odd width, the last pair
    // repeats the final pixel: for tw=7, n=8, and the pair at j=6 uses pixel 6 twice, so a row is
    // 2*n bytes.
    if (tf == OVIX_FORMAT_YUY2)
      for (int j = 0; j < n; j += 2) {
        const Bgr p0 = at(j, i), p1 = at(std::min(j + 1, tw - 1), i);
        out.main.insert(out.main.end(), {static_cast<uint8_t>(LumaOf(p0)), static_cast<uint8_t>((UOf(p0) + UOf(p1)) >> 1),
                                         static_cast<uint8_t>(LumaOf(p1)), static_cast<uint8_t>((VOf(p0) + VOf(p1)) >> 1)});
      }
    // NV12 chroma comes from even target rows only, and from the left pixel of each pair, without
    // averaging. This gives (th+1)/2 rows of n bytes.
    if (tf == OVIX_FORMAT_NV12 && i % 2 == 0)
      for (int k = 0; k < n; k += 2) {
        const Bgr p = at(k, i);
        out.chroma.insert(out.chroma.end(), {static_cast<uint8_t>(UOf(p)), static_cast<uint8_t>(VOf(p))});
      }
  }
  return out;
}

struct Geometry {
  const char* what;
  int sw, sh;  // source
  int tw, th;  // target
  Pitch pitch, chromaPitch;
  bool chromaPointer;
};

// Together the rows cover odd and even sizes, enlarging and shrinking, a single pixel, each pitch
// mode on luma and chroma, and chroma both with and without its own pointer.
const Geometry kGeometries[] = {
    {"odd to even, padded rows", 7, 5, 8, 6, Pitch::kPadded, Pitch::kPadded, true},
    {"even to odd, zero pitches", 8, 6, 7, 5, Pitch::kZero, Pitch::kZero, true},
    {"same size, negative pitches, chroma below luma", 7, 5, 7, 5, Pitch::kNegative, Pitch::kNegative, false},
    {"upscale, chroma below luma, packed chroma", 3, 3, 10, 7, Pitch::kPadded, Pitch::kZero, false},
    {"downscale, padded luma, negative chroma pitch", 16, 12, 5, 3, Pitch::kPadded, Pitch::kNegative, true},
    {"single pixel", 1, 1, 3, 2, Pitch::kZero, Pitch::kZero, false},
};

class RenderConvert : public testing::Test {
 protected:
  // Logging is on for every test, so CountLogLines sees the converter's lines.
  void SetUp() override { ASSERT_EQ(OVIX_EnableLog(1), 0); }
};

TEST_F(RenderConvert, Bt601AnchorsAreBlackAndWhite) {
  uint8_t bgr[3];
  Bt601ToBgr(16, 128, 128, bgr);
  EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{0, 0, 0}));
  Bt601ToBgr(235, 128, 128, bgr);
  EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{255, 255, 255}));
  // Below black stays black, whatever the chroma would add.
  Bt601ToBgr(3, 128, 128, bgr);
  EXPECT_EQ(std::vector<int>(bgr, bgr + 3), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(Bt601Luma(0, 0, 0), 16);
  EXPECT_EQ(Bt601Luma(255, 255, 255), 235);
  EXPECT_EQ(Bt601U(255, 255, 255), 128);
  EXPECT_EQ(Bt601V(0, 0, 0), 128);
  // Saturated blue and red reach the chroma limits; the negative sums shift
  // arithmetically.
  EXPECT_EQ(Bt601U(255, 0, 0), 240);
  EXPECT_EQ(Bt601V(0, 0, 255), 240);
  // These compare against the model's formulas, which take their arguments in b, g, r order, to
  // check the floor of negative sums.
  EXPECT_EQ(Bt601U(0, 255, 255), UOf({0, 255, 255}));
  EXPECT_EQ(Bt601V(255, 255, 0), VOf({255, 255, 0}));
}

TEST_F(RenderConvert, BgraMatchesTheIntegerFormulasForEveryFormat) {
  std::vector<uint8_t> bgra;
  for (const Geometry& g : kGeometries)
    for (int32_t format : kReadable) {
      SCOPED_TRACE(std::string(g.what) + " fmt=" + std::to_string(format));
      const Source s(format, g.sw, g.sh, g.pitch, g.chromaPointer, g.chromaPitch);
      ASSERT_EQ(ConvertFrameToBgra(&s.frame, bgra), OVIX_OK);
      const std::vector<uint8_t> expected = ExpectedBgra(s);
      // The converter's vector may be longer than the picture, for example when it is reused. Only
      // the first w*h*4 bytes are compared.
      ASSERT_GE(bgra.size(), expected.size());
      EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
    }
}

TEST_F(RenderConvert, TargetMatchesNearestNeighbourSamplingForEveryFormatPair) {
  std::vector<uint8_t> buffer;
  for (const Geometry& g : kGeometries)
    for (int32_t from : kReadable)
      for (int32_t to : kReadable) {
        // Same size and format is not converted; MatchingTargetPassesTheRecordThrough covers it.
        if (g.sw == g.tw && g.sh == g.th && from == to) continue;  // passes through
        SCOPED_TRACE(std::string(g.what) + " from=" + std::to_string(from) + " to=" + std::to_string(to));
        const Source s(from, g.sw, g.sh, g.pitch, g.chromaPointer, g.chromaPitch);
        OvixVideoFrame out{};
        ASSERT_EQ(ConvertToRenderTarget(s.frame, OvixVideoRenderConfig{g.tw, g.th, to}, buffer, out), OVIX_OK);
        const Planes expected = ExpectedTarget(s, g.tw, g.th, to);
        const int n = (g.tw + 1) / 2 * 2;
        // Packed output rows: YUY2 uses 2*n so an odd width still ends in a full pair, and the
        // NV12 main plane is tw bytes.
        const int rowBytes = to == OVIX_FORMAT_RGB32 ? 4 * g.tw : to == OVIX_FORMAT_RGB24 ? 3 * g.tw : to == OVIX_FORMAT_YUY2 ? 2 * n : g.tw;

        // The record the converter must return: packed planes in the buffer, and for NV12 chroma
        // right after the tw*th luma bytes with pitch n. Timestamp and index are copied, and
        // reserved stays zero although the source holds 9.
        OvixVideoFrame record{};
        record.data[0] = buffer.data();
        record.stride[0] = rowBytes;
        if (to == OVIX_FORMAT_NV12) {
          record.data[1] = buffer.data() + g.tw * g.th;
          record.stride[1] = n;
        }
        record.width = g.tw;
        record.height = g.th;
        record.format = to;
        record.timestamp = s.frame.timestamp;
        record.frameIndex = s.frame.frameIndex;
        EXPECT_EQ(std::memcmp(&out, &record, sizeof out), 0) << "record fields";

        // Confirms the model's layout spans rowBytes*th bytes before comparing that span.
        ASSERT_EQ(expected.main.size(), static_cast<size_t>(rowBytes) * g.th);
        EXPECT_EQ(std::vector<uint8_t>(out.data[0], out.data[0] + expected.main.size()), expected.main);
        if (to == OVIX_FORMAT_NV12) {
          ASSERT_EQ(expected.chroma.size(), static_cast<size_t>(n) * ((g.th + 1) / 2));
          EXPECT_EQ(std::vector<uint8_t>(out.data[1], out.data[1] + expected.chroma.size()), expected.chroma);
        }
      }
}

// Each case leaves the target at the source's values: zero fields, an MJPG target format, a
// negative width, and an H264 frame asked for its own size. The output record must then equal the
// input byte for byte, and the buffer stays untouched.
TEST_F(RenderConvert, MatchingTargetPassesTheRecordThrough) {
  struct Case {
    const char* what;
    int32_t format;
    OvixVideoRenderConfig target;
  };
  const Case cases[] = {
      {"all as source", OVIX_FORMAT_NV12, {0, 0, 0}},
      {"MJPG means as source", OVIX_FORMAT_YUY2, {0, 0, OVIX_FORMAT_MJPG}},
      {"same values spelled out", OVIX_FORMAT_RGB24, {7, 5, OVIX_FORMAT_RGB24}},
      {"negative size means as source", OVIX_FORMAT_RGB32, {-1, 5, OVIX_FORMAT_RGB32}},
      {"a compressed frame of the target's size", OVIX_FORMAT_H264, {7, 5, 0}},
  };
  std::vector<uint8_t> buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Padded pitches, so the pass-through check also covers the stride fields.
    Source s(c.format, 7, 5);
    OvixVideoFrame out{};
    ASSERT_EQ(ConvertToRenderTarget(s.frame, c.target, buffer, out), OVIX_OK);
    EXPECT_EQ(std::memcmp(&out, &s.frame, sizeof out), 0);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST_F(RenderConvert, UnsupportedFormatsAreRefusedAndLogged) {
  struct Case {
    const char* what;
    int32_t format;
    OvixVideoRenderConfig target;
    const char* logLine;
  };
  // The H264 frame with a zero target format is logged as target format 6, the frame's own format,
  // which shows the target format was taken from the frame.
  const Case cases[] = {
      {"H264 target", OVIX_FORMAT_RGB32, {0, 0, OVIX_FORMAT_H264}, "VideoRender unsupported target format=6"},
      {"H264 frame to another size", OVIX_FORMAT_H264, {8, 6, 0}, "VideoRender unsupported target format=6"},
      {"unknown target", OVIX_FORMAT_NV12, {0, 0, 7}, "VideoRender unsupported target format=7"},
      {"MJPG frame to RGB32", OVIX_FORMAT_MJPG, {0, 0, OVIX_FORMAT_RGB32}, "VideoRender unsupported pixel format=5"},
      {"H264 frame to NV12", OVIX_FORMAT_H264, {0, 0, OVIX_FORMAT_NV12}, "VideoRender unsupported pixel format=6"},
  };
  std::vector<uint8_t> buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Source s(c.format, 7, 5);
    OvixVideoFrame out{};
    // Counts only the lines added by this call, since earlier cases can log the same text.
    const int before = CountLogLines(c.logLine);
    EXPECT_EQ(ConvertToRenderTarget(s.frame, c.target, buffer, out), OVIX_ERR_UNSUPPORTED);
    EXPECT_EQ(CountLogLines(c.logLine) - before, 1);
    // A refused conversion leaves the output record unset.
    EXPECT_EQ(out.data[0], nullptr);
  }
  // Two compressed formats, 5 and 6 (logged above as MJPG and H264), and two formats no converter
  // reads: each is refused by the BGRA conversion with one log line.
  for (int32_t format : {0, 5, 6, 9}) {
    Source s(format, 7, 5);
    const std::string line = "VideoRender unsupported pixel format=" + std::to_string(format);
    const int before = CountLogLines(line);
    EXPECT_EQ(ConvertFrameToBgra(&s.frame, buffer), OVIX_ERR_UNSUPPORTED);
    EXPECT_EQ(CountLogLines(line) - before, 1) << line;
  }
}

TEST_F(RenderConvert, EmptyFramesAreRefused) {
  std::vector<uint8_t> buffer;
  OvixVideoFrame out{};
  const OvixVideoRenderConfig toRgb{0, 0, OVIX_FORMAT_RGB32};
  EXPECT_EQ(ConvertFrameToBgra(nullptr, buffer), OVIX_ERR_INVALID_ARG);
  // A null plane, a zero width, and a negative height or width: both calls refuse each one, and
  // the buffer is never grown.
  for (int which = 0; which < 4; ++which) {
    Source s(OVIX_FORMAT_NV12, 4, 4);
    if (which == 0) s.frame.data[0] = nullptr;
    if (which == 1) s.frame.width = 0;
    if (which == 2) s.frame.height = -3;
    if (which == 3) s.frame.width = -1;
    SCOPED_TRACE(which);
    EXPECT_EQ(ConvertFrameToBgra(&s.frame, buffer), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(ConvertToRenderTarget(s.frame, toRgb, buffer, out), OVIX_ERR_INVALID_ARG);
  }
  EXPECT_TRUE(buffer.empty());
  // A frame without pixels that needs no conversion is only passed on.
  Source s(OVIX_FORMAT_NV12, 4, 4);
  s.frame.data[0] = nullptr;
  EXPECT_EQ(ConvertToRenderTarget(s.frame, OvixVideoRenderConfig{}, buffer, out), OVIX_OK);
  EXPECT_EQ(std::memcmp(&out, &s.frame, sizeof out), 0);
}

// The large conversions size both vectors first. The smaller second ones fit within that capacity:
// 60 BGRA bytes against 768, and a 9x7 NV12 target of 63+40 bytes against 768. The same data()
// pointer shows the storage was reused rather than reallocated.
TEST_F(RenderConvert, BuffersGrowAndAreReused) {
  std::vector<uint8_t> bgra, target;
  OvixVideoFrame out{};
  const Source large(OVIX_FORMAT_RGB24, 16, 12), small(OVIX_FORMAT_YUY2, 5, 3);
  ASSERT_EQ(ConvertFrameToBgra(&large.frame, bgra), OVIX_OK);
  ASSERT_EQ(ConvertToRenderTarget(large.frame, OvixVideoRenderConfig{16, 12, OVIX_FORMAT_RGB32}, target, out), OVIX_OK);
  const uint8_t* bgraBlock = bgra.data();
  const uint8_t* targetBlock = target.data();
  ASSERT_EQ(ConvertFrameToBgra(&small.frame, bgra), OVIX_OK);
  ASSERT_EQ(ConvertToRenderTarget(small.frame, OvixVideoRenderConfig{9, 7, OVIX_FORMAT_NV12}, target, out), OVIX_OK);
  EXPECT_EQ(bgra.data(), bgraBlock);
  EXPECT_EQ(target.data(), targetBlock);
  EXPECT_EQ(out.data[0], targetBlock);
  // Only the first 5*3*4 bytes belong to the small picture; the rest is left from the large one.
  EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + 5 * 3 * 4), ExpectedBgra(small));
}

// Sizes whose byte counts no buffer or 32-bit pitch can hold are refused
// before anything is allocated or read.
TEST_F(RenderConvert, OversizedPicturesAreRefused) {
  std::vector<uint8_t> buffer;
  OvixVideoFrame out{};
  Source s(OVIX_FORMAT_RGB32, 2, 2);
  // The copy keeps data[0] pointing at the real 2x2 bytes, so the INT32_MAX sizes must be refused
  // without reading pixels.
  OvixVideoFrame huge = s.frame;
  huge.width = huge.height = INT32_MAX;
  EXPECT_EQ(ConvertFrameToBgra(&huge, buffer), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("VideoRender BGRA buffer of"), 1);
  for (int32_t format : kReadable) {
    SCOPED_TRACE(format);
    // 2^30 pixels a row is a row too wide for the pitch of every format but NV12.
    const int32_t width = format == OVIX_FORMAT_NV12 ? INT32_MAX : 1 << 30;
    EXPECT_EQ(ConvertToRenderTarget(s.frame, OvixVideoRenderConfig{width, 1, format}, buffer, out), OVIX_ERR_FAILED);
  }
  // One log line for each of the four refused targets.
  EXPECT_EQ(CountLogLines("VideoRender target buffer of"), 4);
  EXPECT_TRUE(buffer.empty());
}

// 2^24 x 2^24 pixels at 4 bytes each is 2^50 = 1125899906842624 bytes. A row of 2^26 bytes fits a
// 32-bit pitch, so these sizes pass the size checks and fail only at allocation, which must be
// logged and reported.
TEST_F(RenderConvert, FailedAllocationIsReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers end the process on an impossible allocation";
#endif
  std::vector<uint8_t> buffer;
  OvixVideoFrame out{};
  Source s(OVIX_FORMAT_NV12, 2, 2);
  // A petabyte: within what a vector may address, beyond any machine.
  OvixVideoFrame huge = s.frame;
  huge.width = huge.height = 1 << 24;
  EXPECT_EQ(ConvertFrameToBgra(&huge, buffer), OVIX_ERR_FAILED);
  EXPECT_EQ(ConvertToRenderTarget(s.frame, OvixVideoRenderConfig{1 << 24, 1 << 24, OVIX_FORMAT_RGB32}, buffer, out),
            OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("VideoRender BGRA buffer of 1125899906842624 bytes unavailable size=16777216x16777216 fmt=2"), 1);
  EXPECT_EQ(CountLogLines("VideoRender target buffer of 1125899906842624 bytes unavailable size=16777216x16777216 fmt=4"), 1);
  EXPECT_TRUE(buffer.empty());
}

}  // namespace

}  // namespace ovix::test
