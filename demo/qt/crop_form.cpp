#include "crop_form.h"

#include "dialog_text.h"

namespace ovix::demo {

// Plain decimal text of x, y, w and h, e.g. a width of 640 becomes "640".
CropFields CropFieldsOf(const OvixCropRect& rect) {
  return {QString::number(rect.x), QString::number(rect.y), QString::number(rect.w), QString::number(rect.h)};
}

std::optional<OvixCropRect> ReadCropFields(const CropFields& fields) {
  const OvixCropRect rect{ReadInteger(fields.left), ReadInteger(fields.top), ReadInteger(fields.width),
                          ReadInteger(fields.height)};
  // Left and top may be zero or negative; a width field "abc" reads 0 and fails here.
  if (rect.w <= 0 || rect.h <= 0) {
    return std::nullopt;
  }
  return rect;
}

}  // namespace ovix::demo
