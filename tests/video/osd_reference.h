// A plain, pixel-by-pixel rendition of the overlay's drawing rules, written
// straight from their definition and sharing no code with the port's fast
// path but the platform's rasteriser and decoder. The tests compare the
// port's output with it byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "platform/raster/image_decoder.h"
#include "platform/base/sys.h"
#include "platform/raster/text_rasteriser.h"

namespace ovix::test::osdref {

// The reference's working copy of a frame, laid out as the port's overlay output carries it.
struct Picture {
  int w = 0, h = 0;
  int format = 0;             // 1 YUY2, 2 NV12, 4 RGB32
  std::vector<uint8_t> main;  // RGB32, YUY2 or the NV12 Y plane
  std::vector<uint8_t> uv;    // NV12 chroma plane
  // The width rounded up to even: 641 becomes 642. YUY2 pairs and NV12 chroma rows are sized by
  // it.
  int Wc() const { return (w + 1) & ~1; }
};

inline Picture Prepare(const OvixVideoFrame& f) {
  Picture p;
  p.w = f.width;
  p.h = f.height;
  const int W = p.w, H = p.h, Wc = p.Wc();
  if (f.format == OVIX_FORMAT_YUY2) {
    p.format = 1;
    // Rows are 2·Wc bytes and prefilled with 128. For an odd width, the bytes past the input's
    // stride keep 128; for 641 wide with stride 1282, the last two bytes of each 1284-byte row do.
    p.main.assign(static_cast<size_t>(H) * 2 * Wc, 128);
    // A stride of 0 or less means packed rows.
    const int S = f.stride[0] > 0 ? f.stride[0] : 2 * W;
    // Copies no more than either the stride or the padded row holds, so a short stride leaves the
    // padding at 128.
    for (int i = 0; i < H; ++i)
      for (int b = 0; b < std::min(S, 2 * Wc); ++b) p.main[static_cast<size_t>(i) * 2 * Wc + b] = f.data[0][S * i + b];
  } else if (f.format == OVIX_FORMAT_NV12) {
    p.format = 2;
    // Luma starts at 16 and chroma at 128, the black and neutral values that uncopied bytes keep.
    p.main.assign(static_cast<size_t>(H) * W, 16);
    p.uv.assign(static_cast<size_t>((H + 1) / 2) * Wc, 128);
    const int S0 = f.stride[0] > 0 ? f.stride[0] : W;
    for (int i = 0; i < H; ++i)
      for (int b = 0; b < std::min(S0, W); ++b) p.main[static_cast<size_t>(i) * W + b] = f.data[0][S0 * i + b];
    // Without a separate chroma pointer, chroma follows the H luma rows of stride S0.
    const uint8_t* src = f.data[1] ? f.data[1] : f.data[0] + H * S0;
    // The chroma stride is the given one if positive, otherwise Wc for a separate plane, otherwise
    // the luma stride.
    const int S1 = f.stride[1] > 0 ? f.stride[1] : (f.data[1] ? Wc : S0);
    for (int i = 0; i < (H + 1) / 2; ++i)
      for (int b = 0; b < std::min(S1, Wc); ++b) p.uv[static_cast<size_t>(i) * Wc + b] = src[S1 * i + b];
  } else {
    p.format = 4;
    p.main.assign(static_cast<size_t>(W) * H * 4, 0);
    // RGB24 is widened to four bytes with alpha 255. RGB32 keeps its own alpha byte.
    const int bpp = f.format == OVIX_FORMAT_RGB24 ? 3 : 4;
    const int S = f.stride[0] > 0 ? f.stride[0] : W * bpp;
    for (int row = 0; row < H; ++row)
      for (int col = 0; col < W; ++col) {
        const uint8_t* s = f.data[0] + S * row + bpp * col;
        uint8_t* d = &p.main[(static_cast<size_t>(row) * W + col) * 4];
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = bpp == 3 ? 255 : s[3];
      }
  }
  return p;
}

// Pixels outside the frame are ignored, so callers may pass any coordinates.
inline void BlendPixel(Picture& p, int px, int py, int B, int G, int R, int A, float opacity) {
  if (px < 0 || py < 0 || px >= p.w || py >= p.h) return;
  // Effective alpha is A/255 × opacity. Zero or below changes nothing, which is how opacity 0
  // leaves a frame untouched.
  const float a = A / 255.0f * opacity;
  if (a <= 0) return;
  const float m = std::min(a, 1.0f);
  const float n = 1.0f - m;
  // Adding 0.5 and truncating rounds to nearest. A half-black box on grey 200: 200 × (1 − 128/255)
  // + 0.5 = 100.1, giving 100.
  auto mix = [&](uint8_t& old, int value) { old = static_cast<uint8_t>(static_cast<int>(value * m + old * n + 0.5f)); };
  if (p.format == 4) {
    uint8_t* q = &p.main[(static_cast<size_t>(py) * p.w + px) * 4];
    mix(q[0], B);
    mix(q[1], G);
    mix(q[2], R);
    // RGB32 output is always fully opaque.
    q[3] = 255;
    return;
  }
  // White (255, 255, 255) gives Y 235, U 128, V 128. Black gives Y 16.
  const int Y = std::clamp(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16, 0, 255);
  const int U = std::clamp(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128, 0, 255);
  const int V = std::clamp(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128, 0, 255);
  if (p.format == 1) {
    // A YUY2 pair is Y0 U Y1 V. An odd px writes the second Y, while U and V are shared by the
    // pair, so drawing both pixels of a pair mixes its chroma twice.
    const size_t pair = static_cast<size_t>(py) * 2 * p.Wc() + static_cast<size_t>(px & ~1) * 2;
    mix(p.main[pair + ((px & 1) ? 2 : 0)], Y);
    mix(p.main[pair + 1], U);
    mix(p.main[pair + 3], V);
  } else {
    mix(p.main[static_cast<size_t>(py) * p.w + px], Y);
    // One interleaved U, V pair serves each 2×2 block: row py/2, byte (px/2)·2.
    const size_t c = static_cast<size_t>(p.Wc()) * (py / 2) + static_cast<size_t>(px / 2) * 2;
    mix(p.uv[c], U);
    mix(p.uv[c + 1], V);
  }
}

// An alpha byte of 0 counts as opaque: 0x00FF0000 draws as 0xFFFF0000. Any other alpha is kept.
inline uint32_t Opaque0(uint32_t argb) { return (argb >> 24) == 0 ? argb | 0xFF000000u : argb; }

// Every pixel of [x0, x1) x [y0, y1) of a frame-sized surface.
inline void BlendRegion(Picture& p, const platform::ArgbSurface& s, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                        float opacity, bool keyed, uint32_t key) {
  // The region is clipped to the frame. The bounds are 64-bit so that x + width computed by
  // callers cannot overflow.
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, p.w);
  y1 = std::min<int64_t>(y1, p.h);
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) {
      const uint32_t c = s.Pixel(static_cast<int>(x), static_cast<int>(y));
      int A = static_cast<int>(c >> 24);
      // Keying compares RGB only; the key's own alpha byte is ignored.
      if (keyed && (c & 0xFFFFFF) == (key & 0xFFFFFF)) A = 0;
      BlendPixel(p, static_cast<int>(x), static_cast<int>(y), c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, A, opacity);
    }
}

// The length is capped at n, so a field with no terminator is read no further than its array.
inline std::u16string Field(const OvixWChar* s, size_t n) { return std::u16string(s, sys::Utf16Length(s, n)); }

// o != o is true only for NaN, which becomes 0. Other values clamp to [0, 1].
inline float StoredOpacity(float o) { return o != o ? 0.0f : std::clamp(o, 0.0f, 1.0f); }

inline void DrawText(Picture& p, const OvixOsdItem& it, platform::TextRasteriser& rasteriser) {
  const std::u16string text = Field(it.text, OVIX_OSD_TEXT_SIZE);
  if (!it.visible || text.empty()) return;
  const int size = it.size > 0 ? it.size : 36;
  // A width of 0 or less runs to the frame's right edge. An x at or past the width then gives BW ≤
  // 0, and nothing is drawn.
  const int64_t BW = it.width > 0 ? it.width : int64_t{p.w} - it.x;
  // A height of 0 or less is twice the font size: 40 for size 20, or 72 for the default 36.
  const int64_t BH = it.height > 0 ? it.height : int64_t{2} * size;
  if (BW <= 0 || BH <= 0) return;
  // A transparent frame-sized surface receives the box and glyphs; only the box region is then
  // blended, so ink beyond the box is cut.
  platform::ArgbSurface s(p.w, p.h);
  if (!it.transparent)
    s.FillRect(it.x, it.y, static_cast<double>(BW), static_cast<double>(BH),
               Opaque0(it.backColor ? it.backColor : 0x80000000u));
  std::u16string face = Field(it.fontName, OVIX_OSD_FONT_NAME_SIZE);
  if (face.empty()) face = u"Microsoft YaHei UI";
  std::string face8;
  sys::Utf16ToUtf8(face, face8);
  // The rasteriser gets a size clamped to 1–512. A colour of 0 becomes opaque white.
  rasteriser.DrawText(
      s, text, {face8, std::clamp(size, 1, 512), Opaque0(it.color ? it.color : 0xFFFFFFFFu)},
      {static_cast<double>(it.x), static_cast<double>(it.y), static_cast<double>(BW), static_cast<double>(BH)});
  BlendRegion(p, s, it.x, it.y, it.x + BW, it.y + BH, StoredOpacity(it.opacity), false, 0);
}

inline void DrawImage(Picture& p, const OvixOsdItem& it) {
  std::string path;
  // A path that fails conversion, or is empty, draws nothing.
  if (!it.visible || !sys::Utf16ToUtf8(Field(it.imagePath, OVIX_PATH_SIZE), path) || path.empty()) return;
  platform::DecodedImage img;
  // The file is decoded on every draw, so a file replaced or removed on disk shows from the next
  // frame.
  if (!platform::ImageDecoder::DecodeFile(path, img)) return;
  // A width or height of 0 or less takes the image's own size.
  const int DW = it.width > 0 ? it.width : img.width;
  const int DH = it.height > 0 ? it.height : img.height;
  platform::ArgbSurface s(p.w, p.h);
  platform::DrawImageScaled(s, img, it.x, it.y, DW, DH);
  // Transparent images key out the back colour, which defaults like text boxes when 0.
  BlendRegion(p, s, it.x, it.y, int64_t{it.x} + DW, int64_t{it.y} + DH, StoredOpacity(it.opacity), it.transparent != 0,
              it.backColor ? it.backColor : 0x80000000u);
}

inline void DrawRect(Picture& p, const OvixOsdItem& it) {
  if (!it.visible) return;
  // Far corners are computed in 64 bits so that x + width cannot overflow.
  const int64_t ax = it.x, bx = int64_t{it.x} + it.width, ay = it.y, by = int64_t{it.y} + it.height;
  // Sorting the corners lets a negative width or height mirror the box. Clamping pins corners
  // outside the frame to its edge.
  const int64_t x0 = std::clamp<int64_t>(std::min(ax, bx), 0, p.w - 1),
                x1 = std::clamp<int64_t>(std::max(ax, bx), 0, p.w - 1);
  const int64_t y0 = std::clamp<int64_t>(std::min(ay, by), 0, p.h - 1),
                y1 = std::clamp<int64_t>(std::max(ay, by), 0, p.h - 1);
  // A box that collapses to one column or row after clamping draws nothing, such as one lying
  // wholly left of the frame.
  if (!(x0 < x1 && y0 < y1)) return;
  // Thickness defaults to 3 and is capped at 32.
  const int T = std::min(it.size > 0 ? it.size : 3, 32);
  const uint32_t c = Opaque0(it.color ? it.color : 0xFFFFFFFFu);
  const int B = c & 0xFF, G = (c >> 8) & 0xFF, R = (c >> 16) & 0xFF, A = c >> 24;
  const float o = StoredOpacity(it.opacity);
  // Ring i draws row y0+i, row y1−i, column x0+i and column x1−i. The inequality checks skip a
  // second pass over a line already drawn, where the bands meet in a thin box. For 0..99 with
  // thickness 32, rows 0–31 and 68–99 are drawn.
  for (int i = 0; i < T; ++i) {
    if (y0 + i <= y1)
      for (int64_t x = x0; x <= x1; ++x) BlendPixel(p, static_cast<int>(x), static_cast<int>(y0 + i), B, G, R, A, o);
    if (y1 - i >= y0 && y1 - i != y0 + i)
      for (int64_t x = x0; x <= x1; ++x) BlendPixel(p, static_cast<int>(x), static_cast<int>(y1 - i), B, G, R, A, o);
    if (x0 + i <= x1)
      for (int64_t y = y0; y <= y1; ++y) BlendPixel(p, static_cast<int>(x0 + i), static_cast<int>(y), B, G, R, A, o);
    if (x1 - i >= x0 && x1 - i != x0 + i)
      for (int64_t y = y0; y <= y1; ++y) BlendPixel(p, static_cast<int>(x1 - i), static_cast<int>(y), B, G, R, A, o);
  }
}

}  // namespace ovix::test::osdref
