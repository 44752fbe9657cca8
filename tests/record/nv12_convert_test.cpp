// The recorder's NV12 conversion against a plain per-pixel reference of the
// rule: every format, same size and scaled, odd sizes, padded and bottom-up
// rows, and the frames it must refuse instead of reading out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "record/nv12_convert.h"

namespace ovix {
namespace {

// A frame of random pixels in its own memory, with rows padded by `pad`
// bytes and, for bottom-up, data[0] at the last row in memory.
struct TestFrame {
  // Plane 0 lives in bytes, with any NV12 chroma rows appended after the luma rows unless chroma
  // is separate, in which case they live in chroma.
  std::vector<uint8_t> bytes, chroma;
  // The frame's pointers aim into the two vectors, so a TestFrame stays valid only when moved or
  // returned, since moving a vector keeps its buffer while copying it does not.
  OvixVideoFrame frame{};
};

// Formats other than YUY2, RGB24 and RGB32 fall to 1, which fits the NV12 luma plane.
int BytesPerPixel(int format) {
  return format == OVIX_FORMAT_YUY2 ? 2 : format == OVIX_FORMAT_RGB24 ? 3 : format == OVIX_FORMAT_RGB32 ? 4 : 1;
}

TestFrame MakeFrame(int format, int width, int height, int pad, bool bottomUp, bool separateChroma, uint32_t seed) {
  TestFrame t;
  std::mt19937 random(seed);
  // YUY2 rows hold whole pairs; NV12 rows share their pitch with the chroma
  // rows, which hold whole pairs too.
  const int rowBytes = format == OVIX_FORMAT_YUY2   ? (width + 1) / 2 * 4
                       : format == OVIX_FORMAT_NV12 ? (width + 1) / 2 * 2
                                                    : width * BytesPerPixel(format);
  const int pitch = rowBytes + pad;
  // For example, height 49 gives 25 chroma rows, since each chroma row serves two luma rows.
  const int chromaRows = format == OVIX_FORMAT_NV12 ? (height + 1) / 2 : 0;
  // For example, width 65 with pad 13 gives 33 UV pairs, so 66 + 13 = 79 bytes.
  const int chromaPitch = (width + 1) / 2 * 2 + pad;
  // Without a separate chroma plane, the chroma rows follow the luma rows at the same pitch, so
  // they start at data[0] + pitch * height, which is where Reference looks for them.
  t.bytes.resize(static_cast<size_t>(pitch) * (height + (separateChroma ? 0 : chromaRows)));
  for (auto& b : t.bytes) b = static_cast<uint8_t>(random());
  t.frame.format = format;
  t.frame.width = width;
  t.frame.height = height;
  // With a negative stride, row y at data[0] + stride * y walks backward through memory from the
  // last row.
  t.frame.data[0] = bottomUp ? t.bytes.data() + static_cast<size_t>(pitch) * (height - 1) : t.bytes.data();
  t.frame.stride[0] = bottomUp ? -pitch : pitch;
  // Otherwise data[1] stays null, because frame was value-initialized.
  if (separateChroma) {
    t.chroma.resize(static_cast<size_t>(chromaPitch) * chromaRows);
    for (auto& b : t.chroma) b = static_cast<uint8_t>(random());
    t.frame.data[1] = t.chroma.data();
    t.frame.stride[1] = chromaPitch;
  }
  return t;
}

// The rule, one pixel at a time.
std::vector<uint8_t> Reference(const OvixVideoFrame& f, int w, int h) {
  // Each byte is overwritten when w and h are even, which every output size here is.
  std::vector<uint8_t> out(static_cast<size_t>(w * h * 3 / 2), 128);
  // The ptrdiff_t multiply keeps negative strides pointing backward instead of wrapping.
  const auto row = [&](int y) { return f.data[0] + static_cast<ptrdiff_t>(f.stride[0]) * y; };
  const uint8_t* chroma = f.data[1] ? f.data[1] : f.data[0] + static_cast<ptrdiff_t>(f.stride[0]) * f.height;
  const int chromaPitch = f.data[1] ? f.stride[1] : f.stride[0];
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      // Nearest-neighbour sampling: for a 200-wide source scaled to 64, j = 63 gives sx = 12600 /
      // 64 = 196, and sx2 rounds down to the even pixel that starts its pair.
      const int sy = f.height * i / h, sx = f.width * j / w, sx2 = sx & ~1;
      int y = 0, u = 0, v = 0;
      if (f.format == OVIX_FORMAT_YUY2) {
        // A YUY2 pair is laid out as Y0 U Y1 V, so both pixels of the pair share one U and one V.
        const uint8_t* pair = row(sy) + 2 * sx2;
        y = sx % 2 == 0 ? pair[0] : pair[2];
        u = pair[1];
        v = pair[3];
      } else if (f.format == OVIX_FORMAT_NV12) {
        y = row(sy)[sx];
        // Each interleaved UV row covers two source rows, and its U sits at the even byte with V
        // right after it.
        u = chroma[chromaPitch * (sy / 2) + sx2];
        v = chroma[chromaPitch * (sy / 2) + sx2 + 1];
      } else {
        const uint8_t* p = row(sy) + BytesPerPixel(f.format) * sx;
        // The bytes are read in B, G, R order, and RGB32's fourth byte is ignored.
        const int b = p[0], g = p[1], r = p[2];
        // These are the fixed-point BT.601 limited-range coefficients, scaled by 256 with +128 for
        // rounding. For 8-bit inputs, Y stays in 16..235 and U, V stay in 16..240, so the casts
        // never wrap.
        y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
        u = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
        v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      }
      out[static_cast<size_t>(i * w + j)] = static_cast<uint8_t>(y);
      // The chroma of each 2x2 output block comes from its top-left pixel. For w = 64 and h = 48,
      // i = 2 and j = 4 write U at 3072 + 64 + 4.
      if (i % 2 == 0 && j % 2 == 0) {
        out[static_cast<size_t>(w * h + (i / 2) * w + j)] = static_cast<uint8_t>(u);
        out[static_cast<size_t>(w * h + (i / 2) * w + j + 1)] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

struct SizeCase {
  int width, height, outWidth, outHeight;
};

TEST(Nv12Convert, EveryFormatMatchesTheReference) {
  const SizeCase sizes[] = {
      {64, 48, 64, 48},      // same size
      {70, 10, 70, 10},      // same size, widths that leave vector tails
      {86, 6, 86, 6},
      {94, 4, 94, 4},        // 16-pixel groups, then one of 8, then the rest
      {65, 49, 64, 48},      // odd source
      {33, 17, 32, 16},
      {1281, 721, 1280, 720},
      {30, 20, 64, 48},      // up
      {200, 150, 64, 48},    // down
  };
  const int formats[] = {OVIX_FORMAT_YUY2, OVIX_FORMAT_NV12, OVIX_FORMAT_RGB24, OVIX_FORMAT_RGB32};
  // The seed advances per case, so each case gets different but repeatable pixels.
  uint32_t seed = 1;
  for (const int format : formats) {
    for (const SizeCase& s : sizes) {
      for (const int pad : {0, 13}) {
        for (const bool twoPlanes : {false, true}) {
          for (const bool bottomUp : {false, true}) {
            // NV12 skips bottom-up because it must be refused, and other formats skip twoPlanes
            // because only NV12 has a chroma plane.
            if (format == OVIX_FORMAT_NV12 ? bottomUp : twoPlanes) continue;
            SCOPED_TRACE(testing::Message() << "format " << format << " " << s.width << "x" << s.height << " -> "
                                            << s.outWidth << "x" << s.outHeight << " pad " << pad << " planes "
                                            << (twoPlanes ? 2 : 1) << (bottomUp ? " bottom-up" : ""));
            const TestFrame t = MakeFrame(format, s.width, s.height, pad, bottomUp, twoPlanes, seed++);
            // Any byte the conversion leaves unwritten keeps 0xA5 and so generally differs from
            // the reference.
            std::vector<uint8_t> out(static_cast<size_t>(s.outWidth * s.outHeight * 3 / 2), 0xA5);
            ASSERT_EQ(ConvertToNv12(t.frame, s.outWidth, s.outHeight, out.data()), OVIX_OK);
            ASSERT_EQ(out, Reference(t.frame, s.outWidth, s.outHeight));
          }
        }
      }
    }
  }
}

TEST(Nv12Convert, AnNv12FrameOfTheRecordedSizeIsCopiedUnchanged) {
  // With pad 0 and appended chroma, bytes holds exactly 3072 luma plus 1536 chroma bytes, the same
  // size as the output.
  const TestFrame t = MakeFrame(OVIX_FORMAT_NV12, 64, 48, 0, false, false, 7);
  std::vector<uint8_t> out(64 * 48 * 3 / 2);
  ASSERT_EQ(ConvertToNv12(t.frame, 64, 48, out.data()), OVIX_OK);
  EXPECT_EQ(out, t.bytes);
}

TEST(Nv12Convert, RefusesWhatItCannotReadSafely) {
  std::vector<uint8_t> out(64 * 48 * 3 / 2);
  for (const int format : {0, int{OVIX_FORMAT_MJPG}, int{OVIX_FORMAT_H264}, 99}) {
    // Apart from its format, this frame is a valid RGB32 frame, so only the format can cause the
    // refusal.
    TestFrame t = MakeFrame(OVIX_FORMAT_RGB32, 64, 48, 0, false, false, 3);
    t.frame.format = format;
    EXPECT_EQ(ConvertToNv12(t.frame, 64, 48, out.data()), OVIX_ERR_UNSUPPORTED) << format;
  }
  struct Case {
    const char* what;
    int format;
    void (*spoil)(OvixVideoFrame&);
  };
  // YUY2 at width 63 needs 32 pairs, or 128 bytes, per row, and RGB24 needs 192 bytes. The upward
  // RGB32 stride has magnitude 252, short of 256. The NV12 chroma rows need 64 bytes for 32 pairs.
  const Case cases[] = {
      {"no pixels", OVIX_FORMAT_YUY2, [](OvixVideoFrame& f) { f.data[0] = nullptr; }},
      {"no width", OVIX_FORMAT_YUY2, [](OvixVideoFrame& f) { f.width = 0; }},
      {"negative height", OVIX_FORMAT_RGB24, [](OvixVideoFrame& f) { f.height = -48; }},
      {"YUY2 rows short of the last pair", OVIX_FORMAT_YUY2, [](OvixVideoFrame& f) { f.width = 63; f.stride[0] = 126; }},
      {"RGB24 rows too short", OVIX_FORMAT_RGB24, [](OvixVideoFrame& f) { f.stride[0] = 64 * 3 - 1; }},
      {"RGB32 rows too short upward", OVIX_FORMAT_RGB32, [](OvixVideoFrame& f) { f.stride[0] = -(64 * 4 - 4); }},
      {"NV12 bottom-up", OVIX_FORMAT_NV12, [](OvixVideoFrame& f) { f.stride[0] = -64; }},
      {"NV12 chroma pitch short of the last pair", OVIX_FORMAT_NV12,
       [](OvixVideoFrame& f) { f.width = 63; f.data[1] = f.data[0]; f.stride[1] = 63; }},
  };
  for (const Case& c : cases) {
    TestFrame t = MakeFrame(c.format, 64, 48, 0, false, false, 5);
    // Each case spoils one field of an otherwise valid frame, so that field alone must cause
    // OVIX_ERR_INVALID_ARG.
    c.spoil(t.frame);
    EXPECT_EQ(ConvertToNv12(t.frame, 64, 48, out.data()), OVIX_ERR_INVALID_ARG) << c.what;
  }
  const TestFrame good = MakeFrame(OVIX_FORMAT_YUY2, 64, 48, 0, false, false, 9);
  EXPECT_EQ(ConvertToNv12(good.frame, 63, 48, out.data()), OVIX_ERR_INVALID_ARG);  // odd output
  // The output size is checked as well as the frame: an odd width, a zero height and a null
  // destination are each refused.
  EXPECT_EQ(ConvertToNv12(good.frame, 64, 0, out.data()), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(ConvertToNv12(good.frame, 64, 48, nullptr), OVIX_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace ovix
