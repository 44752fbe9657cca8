/*
 * Converts between UTF-8 strings and the library's zero-terminated UTF-16 fields. ToUtf16 decodes
 * one code point at a time with NextCodePoint, splits those above U+FFFF into surrogate pairs and
 * copies the result only if all of it and the terminator fit. FromUtf16 joins valid surrogate
 * pairs and re-encodes each code point with AppendUtf8. Malformed input in either direction
 * becomes U+FFFD.
 */
#include "utf16_text.h"

#include <vector>

namespace ovix::demo {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; malformed input yields
// U+FFFD and skips one byte.
char32_t NextCodePoint(const std::string& text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int extra;
  char32_t cp;
  char32_t min;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // Lead byte 110xxxxx keeps 5 payload bits; a decoded value below min (0x80 here) is an
    // overlong form.
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text is
  // rejected.
  if (i + extra >= text.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    // A bad continuation byte advances i by only one, so that byte is decoded again as a lead on
    // the next call.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  // The whole sequence is consumed before this check. C0 80 decodes to 0, which is below min 0x80,
  // so it gives U+FFFD, as do values past U+10FFFF and surrogate code points.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool ToUtf16(const std::string& text, OvixWChar* out, size_t capacity) {
  if (!out || capacity == 0) return false;
  std::vector<OvixWChar> units;
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    // For U+1F600, cp - 0x10000 is 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the low
    // unit is 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      units.push_back(static_cast<OvixWChar>(0xD800 + ((cp - 0x10000) >> 10)));
      units.push_back(static_cast<OvixWChar>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<OvixWChar>(cp));
    }
  }
  // The +1 is the terminator, so a text of exactly capacity units fails instead of being cut.
  if (units.size() + 1 > capacity) {
    out[0] = 0;
    return false;
  }
  for (size_t k = 0; k < units.size(); ++k) out[k] = units[k];
  out[units.size()] = 0;
  return true;
}

std::string FromUtf16(const OvixWChar* text, size_t capacity) {
  std::string out;
  if (!text) return out;
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    // A high surrogate joins only with a low surrogate that follows it inside capacity; a lone
    // surrogate of either kind becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < capacity && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace ovix::demo
