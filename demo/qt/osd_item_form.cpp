/*
 * Applies the overlay dialog's rules without any widgets: it fills defaults into an item, gives
 * the text each field starts with, and reads the fields back on OK. The read builds a copy and
 * writes the item only when that copy is complete.
 */
#include "osd_item_form.h"

#include "dialog_text.h"

namespace ovix::demo {

namespace {

// Longest texts the dialog takes, terminator included.
constexpr std::size_t kTextLimit = 512;
constexpr std::size_t kFontNameLimit = 64;
constexpr std::size_t kImagePathLimit = 260;

// Swaps the low and high bytes, keeps the middle one and drops the top byte: 0xFF112233 becomes
// 0x00332211.
uint32_t SwapRedBlue(uint32_t colour) {
  return ((colour & 0xFFu) << 16) | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu);
}

}  // namespace

uint32_t ToChooserColour(uint32_t argb) {
  return SwapRedBlue(argb);
}

uint32_t FromChooserColour(uint32_t bgr) {
  return 0xFF000000u | SwapRedBlue(bgr);
}

void CompleteOsdItem(OvixOsdItem& item, OsdVariant variant) {
  // Written as a negated comparison, so a NaN opacity is replaced as well.
  if (!(item.opacity > 0.0f)) {
    item.opacity = 1.0f;
  }
  if (item.color == 0) {
    item.color = 0xFFFFFFFFu;
  }
  if (item.backColor == 0) {
    item.backColor = 0xFF000000u;
  }
  if (variant == OsdVariant::Text && item.size < 1) {
    item.size = 36;
  }
}

OsdFields InitialOsdFields(const OvixOsdItem& item, OsdVariant variant) {
  const bool image = variant == OsdVariant::Image;
  OsdFields fields;
  fields.text = FromOvixText(item.text, OVIX_OSD_TEXT_SIZE);
  if (fields.text.isEmpty()) {
    fields.text = QStringLiteral("ovixcapture OSD");
  }
  fields.fontName = FromOvixText(item.fontName, OVIX_OSD_FONT_NAME_SIZE);
  if (fields.fontName.isEmpty()) {
    fields.fontName = QString::fromLatin1(kOsdFonts[0]);
  }
  fields.size = QString::number(item.size);
  fields.imagePath = FromOvixText(item.imagePath, OVIX_PATH_SIZE);
  fields.x = QString::number(item.x);
  fields.y = QString::number(item.y);
  // A width or height below 1 shows a default for the variant: 160x120 for an image, 400x80 for
  // text.
  fields.width = QString::number(item.width >= 1 ? item.width : (image ? 160 : 400));
  fields.height = QString::number(item.height >= 1 ? item.height : (image ? 120 : 80));
  fields.opacity = item.opacity > 0.0f ? QString::asprintf("%.2f", static_cast<double>(item.opacity))
                                       : QStringLiteral("1");
  fields.transparent = item.transparent != 0;
  return fields;
}

// All changes go into the copy first, so MissingImage leaves item untouched. On success visible is
// always 1, and an empty opacity field means 1.0.
OsdReadResult ReadOsdFields(const OsdFields& fields, OsdVariant variant, OvixOsdItem& item) {
  OvixOsdItem read = item;
  read.visible = 1;
  read.x = ReadInteger(fields.x);
  read.y = ReadInteger(fields.y);
  read.width = ReadInteger(fields.width);
  read.height = ReadInteger(fields.height);
  read.opacity = fields.opacity.isEmpty() ? 1.0f : static_cast<float>(ReadDecimal(fields.opacity));
  read.transparent = fields.transparent ? 1 : 0;
  if (variant == OsdVariant::Image) {
    ToOvixText(fields.imagePath, read.imagePath, kImagePathLimit);
    if (read.imagePath[0] == 0) {
      return OsdReadResult::MissingImage;
    }
    // The unused variant's text, size or path is cleared, so the item keeps only what its own
    // variant uses.
    read.text[0] = 0;
    read.size = 0;
  } else {
    ToOvixText(fields.text, read.text, kTextLimit);
    ToOvixText(fields.fontName.isEmpty() ? QString::fromLatin1(kOsdFonts[0]) : fields.fontName, read.fontName,
               kFontNameLimit);
    // An empty size field falls back to 36, the same default CompleteOsdItem uses.
    read.size = fields.size.isEmpty() ? 36 : ReadInteger(fields.size);
    read.imagePath[0] = 0;
  }
  item = read;
  return OsdReadResult::Accepted;
}

}  // namespace ovix::demo
