// The GPU overlay's picture: every visible item rasterised on the CPU into
// one BGRA canvas of straight-alpha pixels, which the renderer uploads and
// blends over its targets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/raster/text_rasteriser.h"
#include "render/gpu_osd_item.h"

namespace ovix {

// Source-over of (b, g, r) at alpha a (0..255) onto one canvas pixel
// (B, G, R, A bytes), in integers: a colour channel becomes
// (c·a + C·(255 − a) + 127) / 255, the alpha a + (A·(255 − a) + 127) / 255.
void GpuOsdBlendPixel(uint8_t* bgra, int b, int g, int r, int a);

class GpuOsdCanvas {
 public:
  // A cleared width x height canvas with the visible items drawn in list
  // order (the list is kept sorted by layer). Image files are read anew.
  void Rebuild(int width, int height, const std::vector<GpuOsdItem>& items);
  const std::vector<uint8_t>& Pixels() const { return pixels_; }

 private:
  void Bar(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t argb, float opacity);
  void Rect(const GpuOsdItem& item);
  void Image(const GpuOsdItem& item);
  void Text(const GpuOsdItem& item);

  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
  // Taken on the first text item and kept: the font machinery is slow to start.
  std::shared_ptr<platform::TextRasteriser> text_;
};

}  // namespace ovix
