// The rules of the crop dialog without its widgets: the four edits as signed
// integers, and the rectangle read back only when it has an area.
#pragma once

#include <QString>
#include <optional>

#include "ovixcapture.h"

namespace ovix::demo {

struct CropFields {
  QString left;
  QString top;
  QString width;
  QString height;
};

CropFields CropFieldsOf(const OvixCropRect& rect);

// The rectangle in the fields, or nothing when its width or height is not
// positive (the dialog then stays open without a message).
std::optional<OvixCropRect> ReadCropFields(const CropFields& fields);

}  // namespace ovix::demo
