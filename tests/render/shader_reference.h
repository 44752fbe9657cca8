// A CPU model of the renderer's draw pass, for tests that check the pixels a
// GPU backend draws: the frame's textures as the upload fills them, the
// samplers, the pixel shader's YUV-to-RGB and 3D LUT arithmetic, and the
// 8-bit target. Written for clarity, in double precision; a GPU result may
// differ from it by rounding (a step of 1/255 or so).
#pragma once

#include <cstdint>
#include <vector>

#include "ovixcapture.h"
#include "video/cube_lut.h"

namespace ovix::test {

struct DrawReferenceParams {
  bool nearest = false;  // point sampling (interp 1), else smooth
  int colorSpace = 1;    // 2 BT.709, 3 BT.2020, else BT.601
  int colorRange = 2;    // 1 full, else limited
  const OvixRenderLutData* lut = nullptr;  // null: none
  float lutStrength = 1.0f;
  // Added to every sample position: a GPU's interpolated coordinates may
  // land on either side of a texel edge that the exact position hits.
  double offsetU = 0.0, offsetV = 0.0;
};

// The picture the draw pass puts into a targetW x targetH target for this
// frame: B, G, R, A rows, top first. Empty when the frame cannot be uploaded
// (no pixels, an empty size, a compressed format) or the target is empty.
std::vector<uint8_t> ReferenceDraw(const OvixVideoFrame& frame, int targetW, int targetH, const DrawReferenceParams& p);

}  // namespace ovix::test
