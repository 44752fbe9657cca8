// UTF-8 text of the demo into the library's fixed UTF-16 fields.
#pragma once

#include <cstddef>
#include <string>

#include "ovixcapture.h"

namespace ovix::demo {

// Writes text as zero-terminated UTF-16 into out (capacity code units).
// False, with out emptied, when it does not fit: a cut path would name
// another file. Malformed UTF-8 becomes U+FFFD.
bool ToUtf16(const std::string& text, OvixWChar* out, size_t capacity);

// The zero-terminated UTF-16 text of a field of capacity code units, as UTF-8.
std::string FromUtf16(const OvixWChar* text, size_t capacity);

}  // namespace ovix::demo
