/*
 * Copies an exported OvixOsdItem record into the renderer's GpuOsdItem. Zero colours and
 * non-positive opacity or size are replaced with defaults, and the fixed text arrays are read into
 * strings.
 */
#include "render/gpu_osd_item.h"

#include "platform/base/sys.h"
#include "platform/raster/text_rasteriser.h"

namespace ovix {
GpuOsdItem BuildGpuOsdItem(const OvixOsdItem& record, int32_t kind) {
  GpuOsdItem item;
  item.id = record.id;
  item.visible = record.visible;
  item.kind = kind;
  item.layer = record.layer;
  item.x = record.x;
  item.y = record.y;
  item.width = record.width;
  item.height = record.height;
  // Written so that a NaN opacity is taken as unset too.
  item.opacity = record.opacity > 0.0f ? record.opacity : 1.0f;
  // A colour of 0 means unset, so it always becomes the default.
  item.color = record.color == 0 ? kGpuOsdDefaultColor : record.color;
  item.backColor = record.backColor == 0 ? kGpuOsdDefaultBackColor : record.backColor;
  item.transparent = record.transparent;
  // A size of 0 or less falls back by kind: a 3-pixel line for rectangles, and 36-pixel text for
  // every other kind, images included.
  item.size = record.size > 0 ? record.size
                              : (kind == OVIX_OSD_RECT ? kGpuOsdDefaultLineWidth : kGpuOsdDefaultTextSize);
  item.text = sys::Utf16Field(record.text);
  // The font name is passed through OverlayFaceOrDefault.
  item.fontName = platform::OverlayFaceOrDefault(sys::Utf16Field(record.fontName));
  item.imagePath = sys::Utf16Field(record.imagePath);
  return item;
}

}  // namespace ovix
