/*
 * Turns a caller's record into an item with defaults and clamped values, and keeps the port's item
 * list behind one mutex. Items are held as shared pointers to const. An edit replaces the pointer
 * rather than the item, so a Snapshot taken for drawing keeps the versions it copied.
 */
#include "video/video_osd_item.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/base/sys.h"
#include "platform/raster/text_rasteriser.h"

namespace ovix {
OsdItem BuildOsdItem(const OvixOsdItem& record, int32_t kind) {
  OsdItem item;
  item.id = record.id;
  item.visible = record.visible != 0 ? 1 : 0;
  item.kind = kind;
  item.layer = record.layer;
  item.x = record.x;
  item.y = record.y;
  item.width = record.width;
  item.height = record.height;
  // A NaN opacity would reach the pixel arithmetic as NaN; it draws nothing.
  item.opacity = std::isnan(record.opacity) ? 0.0f : std::clamp(record.opacity, 0.0f, 1.0f);
  // A colour of 0 cannot be chosen; it stands for the default.
  item.color = record.color == 0 ? kOsdDefaultColor : record.color;
  item.backColor = record.backColor == 0 ? kOsdDefaultBackColor : record.backColor;
  item.transparent = record.transparent != 0 ? 1 : 0;
  item.size = record.size > 0 ? record.size : (kind == OVIX_OSD_RECT ? kOsdDefaultRectThickness : kOsdDefaultTextSize);
  item.text = sys::Utf16Field(record.text);
  item.fontName = platform::OverlayFaceOrDefault(sys::Utf16Field(record.fontName));
  item.imagePath = sys::Utf16Field(record.imagePath);
  return item;
}

OsdItemList::ItemPtr OsdItemList::Listed(OsdItem item) {
  if (item.id <= 0) {
    item.id = nextItemId_;
    // After INT32_MAX the counter wraps to 1, so an assigned id can repeat one still listed.
    nextItemId_ = nextItemId_ == INT32_MAX ? 1 : nextItemId_ + 1;
  }
  return std::make_shared<const OsdItem>(std::move(item));
}

void OsdItemList::Replace(OsdItem item) {
  std::lock_guard lock(mutex_);
  const int32_t kind = item.kind;
  items_.erase(std::remove_if(items_.begin(), items_.end(), [kind](const ItemPtr& p) { return p->kind == kind; }),
               items_.end());
  items_.push_back(Listed(std::move(item)));
}

void OsdItemList::Add(OsdItem item) {
  std::lock_guard lock(mutex_);
  items_.push_back(Listed(std::move(item)));
}

bool OsdItemList::UpdateText(int32_t id, std::u16string text) {
  std::lock_guard lock(mutex_);
  for (ItemPtr& p : items_) {
    if (p->id != id || p->kind != OVIX_OSD_TEXT) continue;
    // The item is copied and the slot repointed; because prepared blend maps are kept per item
    // pointer, the changed text is prepared anew.
    auto changed = std::make_shared<OsdItem>(*p);
    changed->text = std::move(text);
    p = std::move(changed);
    return true;
  }
  return false;
}

bool OsdItemList::Remove(int32_t id) {
  std::lock_guard lock(mutex_);
  // Removes every item with the id; true if there was at least one.
  const auto end = std::remove_if(items_.begin(), items_.end(), [id](const ItemPtr& p) { return p->id == id; });
  const bool removed = end != items_.end();
  items_.erase(end, items_.end());
  return removed;
}

void OsdItemList::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

std::vector<OsdItemList::ItemPtr> OsdItemList::Snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

}  // namespace ovix
