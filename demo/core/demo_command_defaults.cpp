/*
 * Builds the starting overlay items and crop rectangle of the overlay and crop commands. Each item
 * starts from BaseItem's shared position, visibility, layer, opacity and colours, and each public
 * function then sets its own kind, size, font and text.
 */
#include "demo_command_defaults.h"

#include "utf16_text.h"

namespace ovix::demo {

namespace {

OvixOsdItem BaseItem(int kind, int width, int height) {
  OvixOsdItem item{};
  // Id 0 unless a caller sets one; DateTimeOverlayItem puts the id it is given here.
  item.id = 0;
  item.visible = 1;
  item.kind = kind;
  item.layer = 0;
  item.x = 20;
  item.y = 20;
  item.width = width;
  item.height = height;
  item.opacity = 1.0f;
  item.color = 0xFFFFFFFFu;
  item.backColor = 0x80000000u;
  return item;
}

}  // namespace

OvixOsdItem DefaultTextOverlayItem() {
  OvixOsdItem item = BaseItem(OVIX_OSD_TEXT, 400, 80);
  item.transparent = 0;
  item.size = 36;
  ToUtf16("Microsoft YaHei UI", item.fontName, OVIX_OSD_FONT_NAME_SIZE);
  ToUtf16("ovixcapture OSD", item.text, OVIX_OSD_TEXT_SIZE);
  return item;
}

OvixOsdItem DefaultImageOverlayItem() {
  OvixOsdItem item = BaseItem(OVIX_OSD_IMAGE, 160, 120);
  item.transparent = 1;
  return item;
}

OvixOsdItem DateTimeOverlayItem(int id, const std::string& text) {
  OvixOsdItem item = BaseItem(OVIX_OSD_TEXT, 520, 60);
  item.id = id;
  item.opacity = 0.9f;
  item.transparent = 0;
  item.size = 28;
  ToUtf16("Microsoft YaHei", item.fontName, OVIX_OSD_FONT_NAME_SIZE);
  // ToUtf16 empties the field and returns false when the text does not fit OVIX_OSD_TEXT_SIZE; the
  // result is not checked, so a text that is too long leaves the item's text empty.
  ToUtf16(text, item.text, OVIX_OSD_TEXT_SIZE);
  return item;
}

OvixCropRect InitialCropRect(const OvixDemoChannel& channel) {
  // A crop is reused only from a live channel with a positive width; a channel that is not live,
  // or a zero width, falls back to 640x480 at the origin.
  if (channel.Live() && channel.crop.w > 0) return channel.crop;
  return OvixCropRect{0, 0, 640, 480};
}

}  // namespace ovix::demo
