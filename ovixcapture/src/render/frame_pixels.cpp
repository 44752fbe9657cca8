/*
 * Maps a frame's format to its bytes per pixel and fills FramePlanes with the row pointers and
 * pitches that ReadBgr indexes. A missing stride is replaced by the packed pitch.
 */
#include "render/frame_pixels.h"

namespace ovix {

bool LocateFramePlanes(const OvixVideoFrame& frame, FramePlanes& planes) {
  ptrdiff_t bytesPerPixel;
  switch (frame.format) {
    case OVIX_FORMAT_YUY2: bytesPerPixel = 2; break;
    case OVIX_FORMAT_NV12: bytesPerPixel = 1; break;
    case OVIX_FORMAT_RGB24: bytesPerPixel = 3; break;
    case OVIX_FORMAT_RGB32: bytesPerPixel = 4; break;
    default: return false;
  }
  planes.width = frame.width;
  planes.height = frame.height;
  planes.rows = frame.data[0];
  // For example, RGB24 at width 641 with stride 0 gets a pitch of 1923.
  planes.pitch = frame.stride[0] > 0 ? frame.stride[0] : bytesPerPixel * frame.width;
  planes.chroma = nullptr;
  planes.chromaPitch = 0;
  if (frame.format == OVIX_FORMAT_NV12) {
    // Without a pointer of its own the chroma plane follows the luma rows.
    if (frame.data[1]) {
      planes.chroma = frame.data[1];
    } else if (frame.data[0]) {
      // Height rows of luma, each pitch bytes long, come before the chroma.
      planes.chroma = frame.data[0] + planes.pitch * frame.height;
    }
    // Each NV12 chroma row holds interleaved U,V for width pixels, so the packed chroma pitch
    // equals width.
    planes.chromaPitch = frame.stride[1] > 0 ? frame.stride[1] : frame.width;
  }
  return true;
}

}  // namespace ovix
