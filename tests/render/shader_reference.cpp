/*
 * Builds the picture the draw pass should produce, on the CPU. Upload turns a frame into one
 * texture, or two for NV12, of 0..1 texels and picks a shader mode: 0 for RGB, 1 for NV12 luma
 * plus chroma, 2 for YUY2 pairs. ReferenceDraw then samples those textures at each target pixel
 * centre with clamp-to-edge samplers. It converts YUV to RGB by colour space and range, applies
 * the optional 3D LUT blended by strength, and rounds each result to B, G, R, A bytes.
 */
#include "render/shader_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "render/bgra_convert.h"

namespace ovix::test {

namespace {

using Texel = std::array<double, 4>;  // R, G, B, A in 0..1

// Texels are stored row by row, w times h of them, with no bounds check in At, so callers clamp
// coordinates first.
struct Texture {
  int w = 0;
  int h = 0;
  std::vector<Texel> texels;
  void Resize(int width, int height) {
    w = width;
    h = height;
    // Every texel is reset to opaque black, so a mode that never writes alpha still reads 1 there.
    texels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), Texel{0, 0, 0, 1});
  }
  Texel& At(int x, int y) { return texels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
  const Texel& At(int x, int y) const {
    return texels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)];
  }
};

// Maps a byte onto 0..1, e.g. 128 becomes 0.50196.
double Unorm8(uint8_t b) { return b / 255.0; }
double Saturate(double x) { return std::clamp(x, 0.0, 1.0); }
// The fractional part is taken towards minus infinity, so Frac(-0.25) is 0.75, not -0.25.
double Frac(double x) { return x - std::floor(x); }
// Interpolates channel by channel: f 0 gives a, f 1 gives b, 0.25 lands a quarter of the way.
Texel Mix(const Texel& a, const Texel& b, double f) {
  Texel r;
  for (int c = 0; c < 4; ++c) r[c] = a[c] + (b[c] - a[c]) * f;
  return r;
}

// The frame's textures as the upload fills them, and the shader mode.
bool Upload(const OvixVideoFrame& f, Texture& tex0, Texture& tex1, int& mode) {
  // A frame with no luma pointer or no area is refused; mode is written only on the paths that
  // return true.
  if (!f.data[0] || f.width < 1 || f.height < 1) return false;
  const int W = f.width, H = f.height;
  switch (f.format) {
    case OVIX_FORMAT_NV12: {
      mode = 1;
      // A stride of zero or below counts as packed, W bytes per luma row.
      const ptrdiff_t pitch = f.stride[0] > 0 ? f.stride[0] : W;
      // With no chroma pointer the interleaved UV plane is taken to start right after H luma rows.
      const uint8_t* chroma = f.data[1] ? f.data[1] : f.data[0] + pitch * H;
      const ptrdiff_t chromaPitch = f.stride[1] > 0 ? f.stride[1] : W;
      tex0.Resize(W, H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) tex0.At(x, y) = {Unorm8(f.data[0][pitch * y + x]), 0, 0, 1};
      // Chroma is half size rounded up, so a 5 x 3 frame gives a 3 x 2 chroma texture.
      tex1.Resize((W + 1) / 2, (H + 1) / 2);
      for (int y = 0; y < tex1.h; ++y)
        for (int x = 0; x < tex1.w; ++x) {
          // Chroma column x starts 2x bytes into its row: U first, then V.
          const uint8_t* uv = chroma + chromaPitch * y + 2 * x;
          // Rows too short for the last V (an odd width): U stands in.
          tex1.At(x, y) = {Unorm8(uv[0]), Unorm8(uv[2 * x + 1 < chromaPitch ? 1 : 0]), 0, 1};
        }
      return true;
    }
    case OVIX_FORMAT_YUY2: {
      mode = 2;
      // Packed YUY2 rows hold two bytes per pixel.
      const ptrdiff_t pitch = f.stride[0] > 0 ? f.stride[0] : 2 * W;
      // One texel per two-pixel pair, R = Y0, G = U, B = Y1, A = V; a width of 1919 gives 960
      // texels.
      tex0.Resize((W + 1) / 2, H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < tex0.w; ++x) {
          const uint8_t* p = f.data[0] + pitch * y + 4 * x;
          // An odd width ends with half a pair, completed as the upload
          // does: Y1 repeats Y0 and V repeats U.
          if (2 * x + 1 >= W)
            tex0.At(x, y) = {Unorm8(p[0]), Unorm8(p[1]), Unorm8(p[0]), Unorm8(p[1])};
          else
            tex0.At(x, y) = {Unorm8(p[0]), Unorm8(p[1]), Unorm8(p[2]), Unorm8(p[3])};
        }
      return true;
    }
    case OVIX_FORMAT_RGB32: {
      // Uploaded as it stands: the fourth byte is the texture's alpha.
      mode = 0;
      const ptrdiff_t pitch = f.stride[0] > 0 ? f.stride[0] : 4 * W;
      tex0.Resize(W, H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const uint8_t* p = f.data[0] + pitch * y + 4 * x;
          // The bytes B, G, R, X go into the R, G, B, A slots in that order.
          tex0.At(x, y) = {Unorm8(p[2]), Unorm8(p[1]), Unorm8(p[0]), Unorm8(p[3])};
        }
      return true;
    }
    case OVIX_FORMAT_RGB24: {
      mode = 0;
      std::vector<uint8_t> bgra;
      // RGB24 goes through the shared BGRA converter, whose output is then read as packed rows of
      // 4W bytes; if the conversion fails, the frame is refused.
      if (ConvertFrameToBgra(&f, bgra) != OVIX_OK) return false;
      tex0.Resize(W, H);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const uint8_t* p = &bgra[(static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x)) * 4];
          tex0.At(x, y) = {Unorm8(p[2]), Unorm8(p[1]), Unorm8(p[0]), Unorm8(p[3])};
        }
      return true;
    }
    default: return false;
  }
}

// Clamp-to-edge samplers at texture coordinate (u, v).
Texel SamplePoint(const Texture& t, double u, double v) {
  // Picks texel floor(u * w), clamped; on a width of 2 the edge u = 0.5 falls to texel 1.
  const int x = std::clamp(static_cast<int>(std::floor(u * t.w)), 0, t.w - 1);
  const int y = std::clamp(static_cast<int>(std::floor(v * t.h)), 0, t.h - 1);
  return t.At(x, y);
}

Texel SampleLinear(const Texture& t, double u, double v) {
  // Texel centres sit at (i + 0.5) / w, so subtracting 0.5 measures between centres: u = 0.375 on
  // width 2 gives sx 0.25, a quarter of the way from texel 0 to 1 (64 on a black-to-white pair).
  const double sx = u * t.w - 0.5, sy = v * t.h - 0.5;
  const double fx = sx - std::floor(sx), fy = sy - std::floor(sy);
  const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
  // Below the first centre both indices clamp to 0, e.g. u = 0.125 gives ix -1, so the edge texel
  // is returned unmixed.
  const int x0 = std::clamp(ix, 0, t.w - 1), x1 = std::clamp(ix + 1, 0, t.w - 1);
  const int y0 = std::clamp(iy, 0, t.h - 1), y1 = std::clamp(iy + 1, 0, t.h - 1);
  return Mix(Mix(t.At(x0, y0), t.At(x1, y0), fx), Mix(t.At(x0, y1), t.At(x1, y1), fx), fy);
}

Texel Sample(const Texture& t, double u, double v, bool nearest) {
  return nearest ? SamplePoint(t, u, v) : SampleLinear(t, u, v);
}

struct Yuv {
  double y, u, v;
};

// The pair texture's Y, U, V at (u, v), decoded in the shader.
Yuv SampleYuy2(const Texture& t, double u, double v, bool nearest) {
  // The shader addresses twice the pair width, so an odd frame width gets one extra luma column,
  // the completed half pair.
  const int pairW = t.w, pairH = t.h, srcW = 2 * pairW;
  // Coordinates are clamped first, so an offset past either edge samples the edge.
  u = Saturate(u);
  v = Saturate(v);
  if (nearest) {
    // The min keeps u = 1 on the last column instead of one past it.
    const double px = std::min(std::floor(u * srcW), srcW - 1.0);
    const int pairX = std::min(static_cast<int>(std::floor(px / 2)), pairW - 1);
    const int py = std::min(static_cast<int>(std::floor(v * pairH)), pairH - 1);
    const Texel& p = t.At(pairX, py);
    // Frac(px / 2) is 0 for an even column (Y0) and 0.5 for an odd one (Y1); chroma always comes
    // from the pair's G and A.
    return {Frac(px / 2) < 0.5 ? p[0] : p[2], p[1], p[3]};
  }
  // Smooth luma spreads u over column positions 0..srcW-1, not texel centres: with two columns, u
  // = 0.125 lies 0.125 of the way from Y0 to Y1.
  const double sx = u * (srcW - 1), sy = v * (pairH - 1);
  const int x0 = static_cast<int>(std::floor(sx)), x1 = std::min(x0 + 1, srcW - 1);
  const int y0 = static_cast<int>(std::floor(sy)), y1 = std::min(y0 + 1, pairH - 1);
  const double fx = Frac(sx), fy = Frac(sy);
  auto luma = [&](int x, int row) {
    const Texel& p = t.At(std::min(x / 2, pairW - 1), row);
    return x % 2 == 0 ? p[0] : p[2];
  };
  const double top = luma(x0, y0) + (luma(x1, y0) - luma(x0, y0)) * fx;
  const double bottom = luma(x0, y1) + (luma(x1, y1) - luma(x0, y1)) * fx;
  // Chroma is interpolated across pair columns the same way, at u * (pairW - 1), sharing the row
  // weight fy with luma.
  const double cx = u * (pairW - 1);
  const int cx0 = static_cast<int>(std::floor(cx)), cx1 = std::min(cx0 + 1, pairW - 1);
  const double cfx = Frac(cx);
  const Texel chroma = Mix(Mix(t.At(cx0, y0), t.At(cx1, y0), cfx), Mix(t.At(cx0, y1), t.At(cx1, y1), cfx), fy);
  return {top + (bottom - top) * fy, chroma[1], chroma[3]};
}

std::array<double, 3> YuvToRgb(const Yuv& c, int colorSpace, int colorRange) {
  struct Coefficients {
    double rv, gu, gv, bu;
  };
  // Colour space 2 or 3 picks its own coefficients, any other value the last set; range 1 is full,
  // anything else limited.
  const bool full = colorRange == 1;
  Coefficients k;
  if (colorSpace == 2) {
    k = full ? Coefficients{1.5748, 0.187324, 0.468124, 1.8556} : Coefficients{1.792741, 0.213249, 0.532909, 2.112402};
  } else if (colorSpace == 3) {
    k = full ? Coefficients{1.4746, 0.16455, 0.57135, 1.8814} : Coefficients{1.678674, 0.187326, 0.650424, 2.141772};
  } else {
    k = full ? Coefficients{1.4020, 0.344136, 0.714136, 1.7720} : Coefficients{1.596027, 0.391762, 0.812968, 2.017232};
  }
  const double d = c.u - 0.5, e = c.v - 0.5;
  // Limited range stretches the 16..235 band: Y byte 16 gives 0 and 235 gives 219/255 * 1.164383,
  // about 1.0.
  const double y = full ? c.y : 1.164383 * (c.y - 0.062745098);
  // Neutral chroma is 0.5, so U = V = 128 leaves d and e at 0.002 and nudges each channel slightly
  // off grey; results are clamped to 0..1.
  return {Saturate(y + k.rv * e), Saturate(y - k.gu * d - k.gv * e), Saturate(y + k.bu * d)};
}

// The 3D LUT as the shader samples it: texel centres of the outer grid
// points, hardware trilinear filtering, then the blend by strength.
std::array<double, 3> ApplyLut(const std::array<double, 3>& rgb, const OvixRenderLutData* lut, double strength) {
  std::array<double, 3> out;
  // No table, a grid under 2 points, no texels, or a strength of 0.0001 or less returns the input,
  // only clamped.
  if (!lut || lut->size < 2 || lut->texels.empty() || strength <= 0.0001) {
    for (int c = 0; c < 3; ++c) out[c] = Saturate(rgb[c]);
    return out;
  }
  const int N = lut->size;
  int i0[3], i1[3];
  double f[3];
  for (int c = 0; c < 3; ++c) {
    // The domain width is floored at 0.000001 so equal min and max cannot divide by zero.
    const double scale = std::max(static_cast<double>(lut->domainMax[c]) - lut->domainMin[c], 0.000001);
    const double n = Saturate((rgb[c] - lut->domainMin[c]) / scale);
    // The grid point's texel centre as a texture coordinate; the next line takes it back to grid
    // units, so t is n * (N - 1): N = 9 and n = 0.5 give coordinate 0.5, t 4, i0 4, f 0.
    const double coordinate = (n * (N - 1) + 0.5) / N;
    const double t = std::clamp(coordinate * N - 0.5, 0.0, N - 1.0);
    i0[c] = static_cast<int>(std::floor(t));
    // At n = 1 both indices are N - 1 and f is 0, so the top point is read alone.
    i1[c] = std::min(i0[c] + 1, N - 1);
    f[c] = t - i0[c];
  }
  auto texel = [&](int r, int g, int b, int channel) {
    // Red varies fastest, then green, then blue, with four 16-bit values per point, scaled to
    // 0..1.
    const size_t at = ((static_cast<size_t>(b) * N + g) * N + r) * 4 + channel;
    return lut->texels[at] / 65535.0;
  };
  for (int ch = 0; ch < 3; ++ch) {
    double sum = 0;
    // Trilinear weights over the eight corners: bit 0 picks the upper red index, bit 1 green, bit
    // 2 blue.
    for (int corner = 0; corner < 8; ++corner) {
      const bool hr = corner & 1, hg = corner & 2, hb = corner & 4;
      const double w = (hr ? f[0] : 1 - f[0]) * (hg ? f[1] : 1 - f[1]) * (hb ? f[2] : 1 - f[2]);
      sum += w * texel(hr ? i1[0] : i0[0], hg ? i1[1] : i0[1], hb ? i1[2] : i0[2], ch);
    }
    // Strength 0.5 lands halfway between the input and the table's output.
    out[ch] = Saturate(rgb[ch] + (sum - rgb[ch]) * strength);
  }
  return out;
}

// Rounds half up after clamping: 0.5 gives 127.5 + 0.5, floored to 128.
uint8_t ToByte(double x) { return static_cast<uint8_t>(std::floor(Saturate(x) * 255.0 + 0.5)); }

}  // namespace

std::vector<uint8_t> ReferenceDraw(const OvixVideoFrame& frame, int targetW, int targetH, const DrawReferenceParams& p) {
  Texture tex0, tex1;
  int mode = 0;
  // Empty output for an empty target or a frame Upload refuses.
  if (targetW < 1 || targetH < 1 || !Upload(frame, tex0, tex1, mode)) return {};
  // The draw pass hands the shader a strength clamped to 0..1.
  const double strength = std::clamp(static_cast<double>(p.lutStrength), 0.0, 1.0);
  std::vector<uint8_t> out(static_cast<size_t>(targetW) * static_cast<size_t>(targetH) * 4);
  for (int y = 0; y < targetH; ++y) {
    for (int x = 0; x < targetW; ++x) {
      // Pixel centres in 0..1 plus the nudge: x = 0 of 4 gives u = 0.125.
      const double u = (x + 0.5) / targetW + p.offsetU, v = (y + 0.5) / targetH + p.offsetV;
      std::array<double, 3> rgb;
      double alpha = 1.0;
      if (mode == 1) {
        // NV12 takes Y from the luma texture's R, U and V from the chroma texture's R and G.
        const Texel luma = Sample(tex0, u, v, p.nearest), chroma = Sample(tex1, u, v, p.nearest);
        rgb = ApplyLut(YuvToRgb({luma[0], chroma[0], chroma[1]}, p.colorSpace, p.colorRange), p.lut, strength);
      } else if (mode == 2) {
        rgb = ApplyLut(YuvToRgb(SampleYuy2(tex0, u, v, p.nearest), p.colorSpace, p.colorRange), p.lut, strength);
      } else {
        const Texel t = Sample(tex0, u, v, p.nearest);
        rgb = ApplyLut({t[0], t[1], t[2]}, p.lut, strength);
        // Only mode 0 carries the texture's alpha; the YUV modes write 255.
        alpha = t[3];
      }
      uint8_t* px = &out[(static_cast<size_t>(y) * static_cast<size_t>(targetW) + static_cast<size_t>(x)) * 4];
      px[0] = ToByte(rgb[2]);
      px[1] = ToByte(rgb[1]);
      px[2] = ToByte(rgb[0]);
      px[3] = ToByte(alpha);
    }
  }
  return out;
}

}  // namespace ovix::test
