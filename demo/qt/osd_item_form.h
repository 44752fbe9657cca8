// The rules of the overlay dialog without its widgets: how the item is
// completed before the window opens, what each field shows, how the fields
// are read back on OK, and the colour conversion to and from the colour
// chooser.
#pragma once

#include <QString>
#include <cstdint>

#include "ovixcapture.h"

namespace ovix::demo {

enum class OsdVariant { Text, Image };

// The five fonts offered in the font list, the first being the default.
inline constexpr const char* kOsdFonts[] = {"Microsoft YaHei UI", "Microsoft YaHei", "SimSun", "Segoe UI",
                                            "Arial"};

// Item colours are 0xAARRGGBB; the colour chooser works in 0x00BBGGRR.
uint32_t ToChooserColour(uint32_t argb);
// A chosen colour always comes back opaque.
uint32_t FromChooserColour(uint32_t bgr);

// Fills what the item leaves open: opacity 1.0, white text colour, black
// background, and a 36-pixel font for a text item.
void CompleteOsdItem(OvixOsdItem& item, OsdVariant variant);

// The dialog's fields as text, as the user sees and edits them.
struct OsdFields {
  QString text;       // text variant
  QString fontName;   // text variant
  QString size;       // text variant
  QString imagePath;  // image variant
  QString x;
  QString y;
  QString width;
  QString height;
  QString opacity;
  bool transparent = false;
};

OsdFields InitialOsdFields(const OvixOsdItem& item, OsdVariant variant);

enum class OsdReadResult { Accepted, MissingImage };

// Reads the fields into the item on OK. On MissingImage (an image item
// without a file) the item is left unchanged and the dialog stays open.
OsdReadResult ReadOsdFields(const OsdFields& fields, OsdVariant variant, OvixOsdItem& item);

}  // namespace ovix::demo
