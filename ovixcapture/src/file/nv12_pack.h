// Packing one decoded NV12 buffer into a picture of its visible size. The
// decoder's buffer may hold more rows than its media type states (a 1080-row
// picture padded to 1088): the storage height is inferred from the buffer's
// length when that length fits an even height close above the visible rows.
#pragma once

#include <cstdint>
#include <vector>

namespace ovix {

// The decoder's output layout as the file source recorded it.
struct Nv12Layout {
  int32_t stride = 0;  // row pitch; 0 or less: the coded width
  int32_t codedWidth = 0;
  int32_t codedHeight = 0;
  int32_t visibleX = 0;
  int32_t visibleY = 0;
  int32_t visibleWidth = 0;
  int32_t visibleHeight = 0;
};

// Where the planes of one buffer lie.
struct Nv12Storage {
  int32_t pitch = 0;
  int32_t storageHeight = 0;
  int32_t inferredHeight = 0;  // 0 when the length did not tell
  uint64_t chromaOffset = 0;
  bool valid = false;
};

Nv12Storage LocateNv12(const Nv12Layout& layout, uint32_t length);

// Copies the visible picture of a valid buffer: visibleHeight luma rows of
// visibleWidth bytes, then visibleHeight / 2 chroma rows.
void PackNv12(const uint8_t* buffer, const Nv12Layout& layout, const Nv12Storage& storage, std::vector<uint8_t>& out);

}  // namespace ovix
