/*
 * Rasterises overlay items on the CPU into a straight-alpha BGRA canvas. Rebuild clears the canvas
 * to transparent and draws the visible items in list order, so later items blend over earlier
 * ones. Rectangles become four bars, images are decoded and scaled nearest-neighbour, and text
 * goes through the platform rasteriser onto a scratch surface whose brightness becomes coverage.
 * Every path ends in GpuOsdBlendPixel, and all drawing is clipped to the canvas using 64-bit
 * coordinates.
 */
#include "render/gpu_osd_canvas.h"

#include <algorithm>
#include <string>

#include "platform/base/sys.h"
#include "platform/raster/image_decoder.h"

namespace ovix {
namespace {

// A NaN fails both comparisons and becomes 0.
float ClampOpacity(float opacity) { return opacity > 1.0f ? 1.0f : opacity > 0.0f ? opacity : 0.0f; }

// An 8-bit alpha scaled by the item's opacity, rounded.
int ScaledAlpha(unsigned alpha, float opacity) {
  // For example, alpha 255 at opacity 0.5 gives 127.5 + 0.5, which truncates to 128.
  return static_cast<int>(static_cast<float>(alpha) * ClampOpacity(opacity) + 0.5f);
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  // Gives an empty string when the conversion fails.
  return sys::Utf16ToUtf8(text, out) ? out : std::string();
}

}  // namespace

void GpuOsdBlendPixel(uint8_t* p, int b, int g, int r, int a) {
  // Blending white at a = 128 onto a cleared pixel gives each colour (255·128 + 127) / 255 = 128,
  // and an alpha of 128 + 127/255, which is 128.
  if (a <= 0) return;
  const int n = 255 - a;
  p[0] = static_cast<uint8_t>((b * a + p[0] * n + 127) / 255);
  p[1] = static_cast<uint8_t>((g * a + p[1] * n + 127) / 255);
  p[2] = static_cast<uint8_t>((r * a + p[2] * n + 127) / 255);
  p[3] = static_cast<uint8_t>(a + (p[3] * n + 127) / 255);
}

void GpuOsdCanvas::Rebuild(int width, int height, const std::vector<GpuOsdItem>& items) {
  // Negative sizes become 0, which leaves an empty canvas that nothing can draw onto.
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  pixels_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0);
  for (const GpuOsdItem& item : items) {
    if (item.visible == 0) continue;
    if (item.kind == OVIX_OSD_RECT)
      Rect(item);
    else if (item.kind == OVIX_OSD_IMAGE)
      Image(item);
    else
      Text(item);
  }
}

void GpuOsdCanvas::Bar(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t argb, float opacity) {
  if (w <= 0 || h <= 0) return;
  const int a = ScaledAlpha(argb >> 24, opacity);
  if (a <= 0) return;
  // The 64-bit sums keep x + w from overflowing for any int32 inputs.
  const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + w, width_);
  const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + h, height_);
  const int b = argb & 0xFF, g = (argb >> 8) & 0xFF, r = (argb >> 16) & 0xFF;
  for (int64_t row = y0; row < y1; ++row)
    for (int64_t col = x0; col < x1; ++col)
      GpuOsdBlendPixel(&pixels_[static_cast<size_t>((row * width_ + col) * 4)], b, g, r, a);
}

void GpuOsdCanvas::Rect(const GpuOsdItem& item) {
  const int64_t x = item.x, y = item.y, w = item.width, h = item.height;
  const int64_t line = item.size > 0 ? item.size : kGpuOsdDefaultLineWidth;
  // Four bars of the line thickness are drawn inside the w × h box: top, bottom, left, then right.
  // Each corner is covered by two bars.
  Bar(x, y, w, line, item.color, item.opacity);
  Bar(x, y + h - line, w, line, item.color, item.opacity);
  Bar(x, y, line, h, item.color, item.opacity);
  Bar(x + w - line, y, line, h, item.color, item.opacity);
}

void GpuOsdCanvas::Image(const GpuOsdItem& item) {
  if (item.imagePath.empty() || width_ == 0 || height_ == 0) return;
  platform::DecodedImage image;
  if (!platform::ImageDecoder::DecodeFile(Utf8(item.imagePath), image) || image.width < 1 || image.height < 1) return;
  const int64_t iw = image.width, ih = image.height;
  // A width or height of 0 or less means the image's own size.
  const int64_t dw = item.width > 0 ? item.width : iw;
  const int64_t dh = item.height > 0 ? item.height : ih;
  // Only the drawn pixels that land on the canvas.
  const int64_t j0 = std::max<int64_t>(0, -int64_t{item.x}), j1 = std::min<int64_t>(dw, width_ - int64_t{item.x});
  const int64_t i0 = std::max<int64_t>(0, -int64_t{item.y}), i1 = std::min<int64_t>(dh, height_ - int64_t{item.y});
  for (int64_t i = i0; i < i1; ++i) {
    // Nearest-neighbour sampling: source row i·ih/dh, clamped to the last row.
    const int64_t sy = std::min(i * ih / dh, ih - 1);
    uint8_t* row = &pixels_[static_cast<size_t>(((item.y + i) * width_) * 4)];
    for (int64_t j = j0; j < j1; ++j) {
      const uint32_t px = image.argb[static_cast<size_t>(sy * iw + std::min(j * iw / dw, iw - 1))];
      // Source pixels are ARGB with blue in the low byte. Their alpha is scaled by the item's
      // opacity.
      GpuOsdBlendPixel(row + (item.x + j) * 4, px & 0xFF, (px >> 8) & 0xFF, (px >> 16) & 0xFF,
                       ScaledAlpha(px >> 24, item.opacity));
    }
  }
}

void GpuOsdCanvas::Text(const GpuOsdItem& item) {
  if (item.text.empty() || width_ == 0 || height_ == 0) return;
  const int64_t boxW = item.width > 0 ? item.width : kGpuOsdDefaultBoxWidth;
  const int64_t boxH = item.height > 0 ? item.height : kGpuOsdDefaultBoxHeight;
  // Unless the item is transparent, the background box is drawn first so the text blends over it.
  if (item.transparent == 0) Bar(item.x, item.y, boxW, boxH, item.backColor, item.opacity);
  platform::PixelRect clip;
  clip.x0 = static_cast<int>(std::max<int64_t>(item.x, 0));
  clip.y0 = static_cast<int>(std::max<int64_t>(item.y, 0));
  clip.x1 = static_cast<int>(std::min<int64_t>(item.x + boxW, width_));
  clip.y1 = static_cast<int>(std::min<int64_t>(item.y + boxH, height_));
  if (clip.Empty()) return;
  const int t = ScaledAlpha(item.color >> 24, item.opacity);
  if (t <= 0) return;
  // The text rasteriser is acquired here, only when text is about to be drawn.
  if (!text_) text_ = platform::AcquireTextRasteriser();

  // The line is drawn opaque onto black, as into a cleared 32-bit DIB, in a
  // box whose corner is the clipped corner; each pixel's brightness then
  // gives its alpha.
  platform::ArgbSurface surface(width_, height_, clip);
  // Size is clamped to 1..512 pixels. The colour is drawn opaque; its own alpha comes back in
  // through t below.
  const platform::TextStyle style{Utf8(item.fontName), std::clamp(item.size, 1, 512),
                                  0xFF000000u | (item.color & 0xFFFFFFu)};
  const platform::LayoutBox box{static_cast<double>(clip.x0), static_cast<double>(clip.y0),
                                static_cast<double>(boxW), static_cast<double>(boxH)};
  if (!text_->DrawTextLine(surface, item.text, style, box)) return;
  for (int row = clip.y0; row < clip.y1; ++row) {
    const uint32_t* src = surface.WindowRow(row);
    uint8_t* dst = &pixels_[(static_cast<size_t>(row) * width_ + clip.x0) * 4];
    for (int col = 0; col < clip.Width(); ++col, dst += 4) {
      const uint32_t px = src[col];
      const unsigned coverage = px >> 24;
      // Each channel is weighted by the surface pixel's alpha before the channels are summed.
      const int b = static_cast<int>(((px & 0xFF) * coverage + 127) / 255);
      const int g = static_cast<int>((((px >> 8) & 0xFF) * coverage + 127) / 255);
      const int r = static_cast<int>((((px >> 16) & 0xFF) * coverage + 127) / 255);
      if (b + g + r == 0) continue;
      // The brightness sum, capped at 255, times t gives the blend alpha. For white text at full
      // coverage the sum is 765, which caps to 255, so the alpha is exactly t.
      GpuOsdBlendPixel(dst, b, g, r, std::min(b + g + r, 255) * t / 255);
    }
  }
}

}  // namespace ovix
