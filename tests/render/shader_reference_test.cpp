// The CPU model of the draw pass itself, at the points where a slip in it
// would make every GPU pixel test compare against the wrong picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "render/shader_reference.h"

namespace ovix::test {

namespace {

struct Frame {
  std::vector<uint8_t> bytes;
  OvixVideoFrame frame{};
  Frame(int32_t format, int w, int h, size_t size) : bytes(size) {
    frame.width = w;
    frame.height = h;
    frame.format = format;
  }
  OvixVideoFrame& Get() {
    frame.data[0] = bytes.data();
    return frame;
  }
};

// A w x h frame with the same Y, U, V everywhere (NV12 chroma below the luma).
Frame Flat(int32_t format, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  if (format == OVIX_FORMAT_NV12) {
    Frame f(format, w, h, static_cast<size_t>(w) * h + static_cast<size_t>((w + 1) / 2 * 2) * ((h + 1) / 2) + 2);
    std::fill(f.bytes.begin(), f.bytes.begin() + w * h, y);
    for (size_t i = static_cast<size_t>(w) * h; i + 1 < f.bytes.size(); i += 2) {
      f.bytes[i] = u;
      f.bytes[i + 1] = v;
    }
    return f;
  }
  Frame f(format, w, h, static_cast<size_t>((w + 1) / 2) * 4 * h);
  for (size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = y;
    f.bytes[i + 1] = u;
    f.bytes[i + 2] = y;
    f.bytes[i + 3] = v;
  }
  return f;
}

OvixRenderLutData MakeLut(int n, const std::function<float(int, int)>& entry) {
  OvixRenderLutData lut;
  lut.size = n;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const int at[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) lut.texels.push_back(static_cast<uint16_t>(entry(at[c], c) * 65535 + 0.5f));
        lut.texels.push_back(65535);
      }
  return lut;
}

TEST(ShaderReference, LimitedRangeBlackAndWhiteInEveryColourSpace) {
  for (int32_t format : {OVIX_FORMAT_NV12, OVIX_FORMAT_YUY2})
    for (int colorSpace : {1, 2, 3})
      for (bool nearest : {true, false})
        for (uint8_t luma : {uint8_t{16}, uint8_t{235}}) {
          SCOPED_TRACE("fmt=" + std::to_string(format) + " cs=" + std::to_string(colorSpace) +
                       " nearest=" + std::to_string(nearest) + " y=" + std::to_string(luma));
          Frame f = Flat(format, 5, 3, luma, 128, 128);
          const std::vector<uint8_t> out = ReferenceDraw(f.Get(), 7, 4, {nearest, colorSpace, 2, nullptr, 1.0f});
          ASSERT_EQ(out.size(), 7u * 4 * 4);
          const int want = luma == 16 ? 0 : 255;
          for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i] - (i % 4 == 3 ? 255 : want)), 1) << i;
        }
}

TEST(ShaderReference, LutIsAppliedByItsGridOrderAndStrength) {
  Frame f(OVIX_FORMAT_RGB32, 8, 6, 8 * 6 * 4);
  for (size_t i = 0; i < f.bytes.size(); ++i) f.bytes[i] = static_cast<uint8_t>(i * 37 + i / 7);
  const OvixVideoFrame& frame = f.Get();
  const OvixRenderLutData identity = MakeLut(17, [](int i, int) { return i / 16.0f; });
  // Each output channel takes its own input channel, inverted: a grid read
  // in the wrong order swaps red and blue.
  const OvixRenderLutData invert = MakeLut(9, [](int i, int) { return 1.0f - i / 8.0f; });

  // Same size with point sampling is the frame itself, alpha included.
  const std::vector<uint8_t> plain = ReferenceDraw(frame, 8, 6, {true, 1, 2, nullptr, 1.0f});
  EXPECT_EQ(plain, f.bytes);
  struct Case {
    const char* what;
    const OvixRenderLutData* lut;
    float strength;
    std::function<int(int channel, int value)> expect;
  };
  const Case cases[] = {
      {"identity", &identity, 1.0f, [](int, int v) { return v; }},
      {"inverted", &invert, 1.0f, [](int c, int v) { return c == 3 ? v : 255 - v; }},
      {"half inverted", &invert, 0.5f, [](int c, int v) { return c == 3 ? v : 128; }},
      {"below the strength threshold", &invert, 0.00005f, [](int, int v) { return v; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> out = ReferenceDraw(frame, 8, 6, {true, 1, 2, c.lut, c.strength});
    ASSERT_EQ(out.size(), plain.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i] - c.expect(static_cast<int>(i % 4), plain[i])), 1) << i;
  }
}

TEST(ShaderReference, LinearSamplingFiltersBetweenTexelCentresAndClampsAtEdges) {
  Frame f(OVIX_FORMAT_RGB32, 2, 1, 8);
  const uint8_t bytes[8] = {0, 0, 0, 255, 255, 255, 255, 255};
  std::copy(bytes, bytes + 8, f.bytes.begin());
  const std::vector<uint8_t> out = ReferenceDraw(f.Get(), 4, 1, {false, 1, 2, nullptr, 1.0f});
  const int want[4] = {0, 64, 191, 255};
  ASSERT_EQ(out.size(), 16u);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(out[4 * x], want[x]) << x;
}

// A pair texture of an odd width holds one more luma column than the frame:
// the shader addresses 2 x pairW columns, so 1919 pixels draw as 1920, the
// last half pair completed with its own luma (nothing beyond the row).
TEST(ShaderReference, OddWidthYuy2UsesTheWholePairTexture) {
  Frame f = Flat(OVIX_FORMAT_YUY2, 1919, 1, 235, 128, 128);
  f.bytes[3836] = 16;   // Y0 of the last pair: black
  f.bytes[3838] = 235;  // beyond the frame's width: never read
  const std::vector<uint8_t> out = ReferenceDraw(f.Get(), 1920, 1, {true, 1, 2, nullptr, 1.0f});
  ASSERT_EQ(out.size(), 1920u * 4);
  // Within a step: chroma 128/255 is not exactly neutral.
  EXPECT_GE(out[4 * 1917], 254);
  EXPECT_LE(out[4 * 1918], 1);
  EXPECT_LE(out[4 * 1919], 1);
}

TEST(ShaderReference, SmoothYuy2InterpolatesLumaAcrossTheSourceColumns) {
  Frame f = Flat(OVIX_FORMAT_YUY2, 2, 1, 16, 128, 128);
  f.bytes[2] = 235;
  struct Case {
    bool nearest;
    int want[4];
  };
  // Smooth: luma at u * (srcW - 1), so the grey steps are 255 * u.
  const Case cases[] = {{false, {32, 96, 159, 223}}, {true, {0, 0, 255, 255}}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> out = ReferenceDraw(f.Get(), 4, 1, {c.nearest, 1, 2, nullptr, 1.0f});
    ASSERT_EQ(out.size(), 16u);
    for (int x = 0; x < 4; ++x) EXPECT_LE(std::abs(out[4 * x] - c.want[x]), 1) << "nearest=" << c.nearest << " x=" << x;
  }
}

}  // namespace

}  // namespace ovix::test
