// Text helpers shared by the demo dialogs: reading numbers out of edit fields
// the way the classic C runtime does, the library's UTF-16 text fields, and
// dialog units.
#pragma once

#include <QSize>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "ovixcapture.h"

class QFont;

namespace ovix::demo {

// Leading blanks, an optional sign and the digits that follow; anything else
// ends the number, and no digits at all read 0 (an empty field reads 0).
int32_t ReadInteger(const QString& text);

// A decimal number read from the start of the text; text that holds none
// reads 0. The caller decides what an empty field means.
double ReadDecimal(const QString& text);

// Zero-terminated UTF-16 of a library record, at most `capacity` units.
QString FromOvixText(const OvixWChar* text, std::size_t capacity);

// Copies text into a library field, cut to `limit` - 1 units and
// zero-terminated; `limit` is at most the field's capacity.
void ToOvixText(const QString& text, OvixWChar* field, std::size_t limit);

// Pixels of a size given in dialog units of `font`: a quarter of the font's
// average character width across, an eighth of its height down.
QSize DialogUnitsToPixels(const QFont& font, int widthUnits, int heightUnits);

}  // namespace ovix::demo
