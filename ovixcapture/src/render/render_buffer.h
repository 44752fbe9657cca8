// The renderer's conversion buffers: they grow to the largest picture seen
// and are reused, so a steady stream of frames allocates nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <vector>

namespace ovix {

// Makes buffer hold at least bytes bytes. False, with buffer unchanged, when
// that many cannot be had: more than a vector can address, or the
// allocation failed.
inline bool GrowRenderBuffer(std::vector<uint8_t>& buffer, uint64_t bytes) {
  if (bytes > buffer.max_size()) return false;
  if (buffer.size() >= bytes) return true;
  try {
    // The old pixels are not worth copying into the new block.
    std::vector<uint8_t> grown(static_cast<size_t>(bytes));
    buffer.swap(grown);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace ovix
