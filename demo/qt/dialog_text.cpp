/*
 * Number parsing for edit fields, conversion between QString and the library's zero-terminated
 * UTF-16 fields, and dialog-unit sizing; each function stands alone.
 */
#include "dialog_text.h"

#include <QFont>
#include <QFontMetrics>
#include <algorithm>
#include <cstdlib>
#include <limits>

namespace ovix::demo {

int32_t ReadInteger(const QString& text) {
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n && text.at(i).isSpace()) {
    ++i;
  }
  bool negative = false;
  if (i < n && (text.at(i) == u'-' || text.at(i) == u'+')) {
    negative = text.at(i) == u'-';
    ++i;
  }
  int64_t value = 0;
  for (; i < n && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
    // Capped at int32 max + 1 so a long digit run cannot overflow int64 and "-2147483648" still
    // negates to int32 min; "99999999999" ends clamped to 2147483647.
    value = std::min<int64_t>(value * 10 + (text.at(i).unicode() - u'0'),
                              int64_t{std::numeric_limits<int32_t>::max()} + 1);
  }
  if (negative) {
    value = -value;
  }
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

double ReadDecimal(const QString& text) {
  // strtod in the "C" locale reads the prefix that forms a number.
  const QByteArray bytes = text.trimmed().toLatin1();
  qsizetype digits = 0;
  // Only sign, point, digit and exponent characters are kept, so "12.5kg" gives "12.5"; characters
  // outside Latin-1 turn into '?' and end the prefix.
  while (digits < bytes.size() && QByteArrayView("+-.0123456789eE").contains(bytes.at(digits))) {
    ++digits;
  }
  const std::string prefix(bytes.constData(), static_cast<std::size_t>(digits));
  char* end = nullptr;
  const double value = std::strtod(prefix.c_str(), &end);
  // No number at all, as in "" or "abc", leaves end at the start and reads 0.0.
  return end == prefix.c_str() ? 0.0 : value;
}

QString FromOvixText(const OvixWChar* text, std::size_t capacity) {
  std::size_t length = 0;
  // Stops at the first zero or at capacity, so a full field without a terminator is read only up
  // to capacity.
  while (length < capacity && text[length] != 0) {
    ++length;
  }
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), static_cast<qsizetype>(length));
}

void ToOvixText(const QString& text, OvixWChar* field, std::size_t limit) {
  if (limit == 0) {
    return;
  }
  // With limit 4, "Hello" is stored as "Hel" followed by the terminator.
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(text.size()), limit - 1);
  for (std::size_t i = 0; i < length; ++i) {
    field[i] = static_cast<OvixWChar>(text.at(static_cast<qsizetype>(i)).unicode());
  }
  field[length] = 0;
}

QSize DialogUnitsToPixels(const QFont& font, int widthUnits, int heightUnits) {
  const QFontMetrics metrics(font);
  const QString sample = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // The advance of the 52 letters divided by 26 is twice the average width, and +1 then /2 rounds
  // it: an advance of 364 gives 14, then 7 px, so 240 units become 420 px.
  const int baseX = (metrics.horizontalAdvance(sample) / 26 + 1) / 2;
  const int baseY = metrics.height();
  return {widthUnits * baseX / 4, heightUnits * baseY / 8};
}

}  // namespace ovix::demo
