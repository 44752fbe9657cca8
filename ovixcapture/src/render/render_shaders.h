// What the renderer puts on the GPU besides the frame: the text of its
// vertex and pixel programs (GLSL ES 3.00) and the layout of their 64-byte
// constant block.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gpu/gpu_device.h"

namespace ovix {

// How the pixel program reads the frame textures.
enum RenderShaderMode : int32_t {
  kShaderRgb = 0,   // one BGRA texture
  kShaderNv12 = 1,  // luma and chroma plane textures
  kShaderYuy2 = 2,  // one RGBA texel per pixel pair: Y0, U, Y1, V
};

// The constant block "Params", std140: the same 64 bytes on both sides.
struct RenderParams {
  int32_t mode;
  int32_t interp;  // 1 nearest, 0 smooth
  int32_t lutEnable;
  int32_t lutDim;
  float lutStrength;
  int32_t colorSpace;  // 2 BT.709, 3 BT.2020, other BT.601
  int32_t colorRange;  // 1 full, other limited
  float pad;
  float domainMin[3];
  float domainPad0;
  float domainMax[3];
  float domainPad1;
};
static_assert(sizeof(RenderParams) == 64, "Params is a 64-byte block");

// The settings a pixel program variant has fixed; equal keys, one program.
struct RenderVariant {
  int mode = 0, interp = 0, lut = 0, range = 2, space = 1;
  int Key() const { return (((mode * 2 + interp) * 2 + lut) * 3 + range) * 4 + space; }
};
RenderVariant VariantOf(const RenderParams& p);

extern const char kRenderVertexShader[];
// The pixel program's text: reading its settings from Params at run time
// (variant null), or with those of variant fixed.
std::string RenderPixelShaderText(const RenderParams* variant);
// The pixel program's constant block and texture units (t0, t1, t2).
const platform::GpuPixelProgramLayout& RenderPixelLayout();

// The GPU overlay's pixel program: the overlay canvas sampled at the
// target's texture coordinate, its straight alpha left for the blend.
extern const char kGpuOsdPixelShader[];
// Its texture unit (t0); no constant block.
const platform::GpuPixelProgramLayout& GpuOsdPixelLayout();

}  // namespace ovix
