// The renderer's GPU overlay items: the internal copy of an OvixOsdItem
// record, and the commands that the exported calls queue for the thread
// that renders.
#pragma once

#include <cstdint>
#include <string>

#include "ovixcapture.h"

namespace ovix {

inline constexpr uint32_t kGpuOsdDefaultColor = 0xFFFFFFFFu;      // opaque white
inline constexpr uint32_t kGpuOsdDefaultBackColor = 0x80000000u;  // black at alpha 128
inline constexpr int32_t kGpuOsdDefaultLineWidth = 3;
inline constexpr int32_t kGpuOsdDefaultTextSize = 36;
inline constexpr int32_t kGpuOsdDefaultBoxWidth = 400;
inline constexpr int32_t kGpuOsdDefaultBoxHeight = 80;

struct GpuOsdItem {
  int32_t id = 0;       // never assigned here: 0 and negative ids stay
  int32_t visible = 0;  // as given: 0 keeps the item listed but undrawn
  int32_t kind = OVIX_OSD_TEXT;
  int32_t layer = 0;
  int32_t x = 0, y = 0;
  int32_t width = 0, height = 0;
  float opacity = 1.0f;  // above 0 (0 or less became 1), no upper clamp
  uint32_t color = kGpuOsdDefaultColor;
  uint32_t backColor = kGpuOsdDefaultBackColor;
  int32_t transparent = 0;
  int32_t size = kGpuOsdDefaultTextSize;  // text: pixel height; rectangle: line width
  std::u16string text;
  std::u16string fontName;
  std::u16string imagePath;
};

// The item a record describes, as the given kind. Text fields are read up to
// their terminator or the end of their array.
GpuOsdItem BuildGpuOsdItem(const OvixOsdItem& record, int32_t kind);

enum GpuOsdCommandType : int32_t {
  kGpuOsdAddText = 1,
  kGpuOsdAddImage = 2,
  kGpuOsdAddRect = 3,
  kGpuOsdUpdateText = 4,
  kGpuOsdRemove = 5,
  kGpuOsdClear = 6,
};

struct GpuOsdCommand {
  int32_t type = 0;
  GpuOsdItem item;  // add
  int32_t id = 0;   // update, remove
  std::u16string text;  // update
};

}  // namespace ovix
