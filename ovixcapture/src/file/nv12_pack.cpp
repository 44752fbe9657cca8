/*
 * Finds where the planes of one decoded NV12 buffer lie and copies its visible picture out of
 * them. LocateNv12 takes the pitch and storage height from the layout and the buffer length, and
 * marks the result valid only when the visible rectangle and both planes fit in the buffer.
 * PackNv12 reads the buffer through that result.
 */
#include "file/nv12_pack.h"

#include <cstring>

namespace ovix {

namespace {
// A padded buffer is believed only this far beyond the visible rows.
constexpr int64_t kMaxPaddingRows = 256;
}  // namespace

Nv12Storage LocateNv12(const Nv12Layout& layout, uint32_t length) {
  Nv12Storage s;
  s.pitch = layout.stride > 0 ? layout.stride : layout.codedWidth;
  s.storageHeight = layout.codedHeight;
  if (s.pitch <= 0) return s;
  const int64_t pitch = s.pitch;
  const int64_t len = length;
  const int64_t visibleBottom = static_cast<int64_t>(layout.visibleY) + layout.visibleHeight;
  // For example, with pitch 1920 and length 3133440, 2*len/(3*pitch) gives 1088. That is even and
  // within 256 rows of a 1080-row bottom, so 1088 becomes the storage height.
  if ((2 * len) % (3 * pitch) == 0) {
    const int64_t e = 2 * len / (3 * pitch);
    if (e % 2 == 0 && visibleBottom <= e && e <= visibleBottom + kMaxPaddingRows) {
      s.storageHeight = static_cast<int32_t>(e);
      s.inferredHeight = static_cast<int32_t>(e);
    }
  }
  // A buffer too short for the stated height is cut to the largest even height its length holds.
  if (len < static_cast<int64_t>(s.storageHeight) * pitch * 3 / 2)
    s.storageHeight = static_cast<int32_t>((2 * len / (3 * pitch)) & ~int64_t{1});
  s.chromaOffset = static_cast<uint64_t>(s.storageHeight) * static_cast<uint64_t>(pitch);
  const int64_t storage = s.storageHeight;
  s.valid = pitch >= static_cast<int64_t>(layout.visibleX) + layout.visibleWidth && storage >= visibleBottom &&
            pitch * (storage / 2 + storage) <= len && layout.visibleWidth > 0 && layout.visibleHeight > 0;
  return s;
}

void PackNv12(const uint8_t* buffer, const Nv12Layout& layout, const Nv12Storage& storage, std::vector<uint8_t>& out) {
  const size_t w = static_cast<size_t>(layout.visibleWidth);
  const size_t h = static_cast<size_t>(layout.visibleHeight);
  const size_t pitch = static_cast<size_t>(storage.pitch);
  const size_t x = static_cast<size_t>(layout.visibleX);
  const size_t y = static_cast<size_t>(layout.visibleY);
  // The output is h luma rows, then h/2 chroma rows, each w bytes; an odd h leaves the last luma
  // row without chroma.
  out.resize(w * h + w * (h / 2));
  uint8_t* dst = out.data();
  for (size_t row = 0; row < h; ++row, dst += w) std::memcpy(dst, buffer + x + pitch * (y + row), w);
  // Each chroma row covers two luma rows, so chroma starts y/2 rows into its plane.
  const uint8_t* chroma = buffer + storage.chromaOffset + pitch * (y / 2) + x;
  for (size_t row = 0; row < h / 2; ++row, dst += w) std::memcpy(dst, chroma + pitch * row, w);
}

}  // namespace ovix
