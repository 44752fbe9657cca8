/*
 * Holds the GLSL ES 3.00 text of the renderer's full-target vertex program, its pixel program and
 * the overlay's pixel program. The pixel program turns an RGB, NV12 or YUY2 frame into RGB and may
 * blend in a 3D LUT. RenderPixelShaderText puts the version line first, then, for a variant,
 * defines that fix the frame kind, sampling, LUT switch, range and colour space. VariantOf folds
 * RenderParams into those values, so settings a frame kind never reads do not split programs. The
 * two layout functions name the constant block and the sampler uniforms, in texture-unit order.
 */
#include "render/render_shaders.h"

#include <string>

namespace ovix {

// The four corners of the target as a triangle strip, made from the vertex
// index: (-1,-1), (-1,1), (1,-1), (1,1) with texture coordinates (0,1),
// (0,0), (1,1), (1,0), so texture row 0 lands at the top of the target.
const char kRenderVertexShader[] = R"(#version 300 es
uniform float targetYSign;
out vec2 uv;
void main() {
  vec2 pos = vec2((gl_VertexID & 2) != 0 ? 1.0 : -1.0, (gl_VertexID & 1) != 0 ? 1.0 : -1.0);
  uv = vec2(pos.x * 0.5 + 0.5, 0.5 - pos.y * 0.5);
  gl_Position = vec4(pos.x, pos.y * targetYSign, 0.0, 1.0);
}
)";

// Without OVIX_VARIANT the program reads every setting from Params at run
// time; a variant has the frame kind, sampling, LUT, range and colour space
// fixed (the same Params values), so a software rasteriser that evaluates
// every side of a branch for every pixel only runs the path it needs.
const char kRenderPixelShader[] = R"(precision highp float;
precision highp int;
precision highp sampler2D;
precision highp sampler3D;

layout(std140) uniform Params {
  int mode;
  int interp;
  int lutEnable;
  int lutDim;
  float lutStrength;
  int colorSpace;
  int colorRange;
  float pad;
  vec3 domainMin;
  float domainPad0;
  vec3 domainMax;
  float domainPad1;
};

uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler3D lutTex;

#ifdef OVIX_VARIANT
#define MODE OVIX_MODE
#define INTERP OVIX_INTERP
#define LUT_ON (OVIX_LUT != 0)
#define RANGE OVIX_RANGE
#define SPACE OVIX_SPACE
#else
#define MODE mode
#define INTERP interp
#define LUT_ON (lutEnable != 0)
#define RANGE colorRange
#define SPACE colorSpace
#endif

in vec2 uv;
out vec4 outColor;

vec3 YuvToRgb(float y, float U, float V) {
  float d = U - 0.5;
  float e = V - 0.5;
  float kRv;
  float kGu;
  float kGv;
  float kBu;
  if (RANGE == 1) {
    if (SPACE == 2) {
      kRv = 1.5748; kGu = 0.187324; kGv = 0.468124; kBu = 1.8556;
    } else if (SPACE == 3) {
      kRv = 1.4746; kGu = 0.16455; kGv = 0.57135; kBu = 1.8814;
    } else {
      kRv = 1.4020; kGu = 0.344136; kGv = 0.714136; kBu = 1.7720;
    }
    return clamp(vec3(y + kRv * e, y - kGu * d - kGv * e, y + kBu * d), 0.0, 1.0);
  }
  if (SPACE == 2) {
    kRv = 1.792741; kGu = 0.213249; kGv = 0.532909; kBu = 2.112402;
  } else if (SPACE == 3) {
    kRv = 1.678674; kGu = 0.187326; kGv = 0.650424; kBu = 2.141772;
  } else {
    kRv = 1.596027; kGu = 0.391762; kGv = 0.812968; kBu = 2.017232;
  }
  float yd = 1.164383 * (y - 0.062745098);
  return clamp(vec3(yd + kRv * e, yd - kGu * d - kGv * e, yd + kBu * d), 0.0, 1.0);
}

vec3 Lut(vec3 rgb) {
  if (!LUT_ON || lutDim < 2 || lutStrength <= 0.0001) return clamp(rgb, 0.0, 1.0);
  vec3 scale = max(domainMax - domainMin, vec3(0.000001));
  vec3 n = clamp((rgb - domainMin) / scale, 0.0, 1.0);
  float N = float(lutDim);
  // Texel centres of the outer grid points.
  vec3 coord = (n * (N - 1.0) + 0.5) / N;
  vec3 lut = texture(lutTex, coord).rgb;
  return clamp(rgb + (lut - rgb) * lutStrength, 0.0, 1.0);
}

// Luma of source column x in pair-texture row r.
float Luma(int x, int r, int pairW) {
  vec4 t = texelFetch(tex0, ivec2(min(x / 2, pairW - 1), r), 0);
  return (x % 2 == 0) ? t.r : t.b;
}

void main() {
  if (MODE == 1) {
    float y = texture(tex0, uv).r;
    vec2 c = texture(tex1, uv).rg;
    outColor = vec4(Lut(YuvToRgb(y, c.r, c.g)), 1.0);
  } else if (MODE == 2) {
    ivec2 size = textureSize(tex0, 0);
    int pairW = size.x;
    int pairH = size.y;
    int srcW = 2 * pairW;
    float u = clamp(uv.x, 0.0, 1.0);
    float v = clamp(uv.y, 0.0, 1.0);
    float y;
    vec2 c;
    if (INTERP == 1) {
      float px = min(floor(u * float(srcW)), float(srcW - 1));
      float pairX = min(floor(px / 2.0), float(pairW - 1));
      float py = min(floor(v * float(pairH)), float(pairH - 1));
      vec4 t = texelFetch(tex0, ivec2(int(pairX), int(py)), 0);
      y = fract(px / 2.0) < 0.5 ? t.r : t.b;
      c = t.ga;
    } else {
      float sx = u * float(srcW - 1);
      float sy = v * float(pairH - 1);
      int x0 = int(floor(sx));
      int x1 = min(x0 + 1, srcW - 1);
      int y0 = int(floor(sy));
      int y1 = min(y0 + 1, pairH - 1);
      float fx = fract(sx);
      float fy = fract(sy);
      y = mix(mix(Luma(x0, y0, pairW), Luma(x1, y0, pairW), fx),
              mix(Luma(x0, y1, pairW), Luma(x1, y1, pairW), fx), fy);
      float cx = u * float(pairW - 1);
      int cx0 = int(floor(cx));
      int cx1 = min(cx0 + 1, pairW - 1);
      float cfx = fract(cx);
      vec2 c00 = texelFetch(tex0, ivec2(cx0, y0), 0).ga;
      vec2 c10 = texelFetch(tex0, ivec2(cx1, y0), 0).ga;
      vec2 c01 = texelFetch(tex0, ivec2(cx0, y1), 0).ga;
      vec2 c11 = texelFetch(tex0, ivec2(cx1, y1), 0).ga;
      c = mix(mix(c00, c10, cfx), mix(c01, c11, cfx), fy);
    }
    outColor = vec4(Lut(YuvToRgb(y, c.x, c.y)), 1.0);
  } else {
    vec4 t = texture(tex0, uv);
    outColor = vec4(Lut(t.rgb), t.a);
  }
}
)";

// The version directive must open the text, so it comes before the variant defines. A null variant
// adds no defines, so the program falls back to the Params members at run time.
std::string RenderPixelShaderText(const RenderParams* variant) {
  std::string text = "#version 300 es\n";
  if (variant) {
    // Normalised values are used, so two param sets with the same Key give the same text.
    const RenderVariant v = VariantOf(*variant);
    text += "#define OVIX_VARIANT 1\n#define OVIX_MODE " + std::to_string(v.mode) +
            "\n#define OVIX_INTERP " + std::to_string(v.interp) + "\n#define OVIX_LUT " + std::to_string(v.lut) +
            "\n#define OVIX_RANGE " + std::to_string(v.range) + "\n#define OVIX_SPACE " + std::to_string(v.space) +
            "\n";
  }
  return text + kRenderPixelShader;
}

// Example: mode 1 (NV12), interp 1, lutEnable 0, colorRange 1, colorSpace 2 gives mode 1, interp
// 0, lut 0, range 1, space 2, and Key ((2*2+0)*3+1)*4+2 = 54. The same settings with mode 0 give
// range 2 and space 1.
RenderVariant VariantOf(const RenderParams& p) {
  RenderVariant v;
  // Any mode other than NV12 or YUY2 becomes RGB, which matches the pixel program's last branch:
  // it reads any other mode as one texture.
  v.mode = p.mode == kShaderNv12 || p.mode == kShaderYuy2 ? p.mode : kShaderRgb;
  // What a frame kind does not read is left at one value, so equal
  // pictures share one program.
  v.interp = v.mode == kShaderYuy2 && p.interp == 1 ? 1 : 0;
  // Only the switch is fixed. Lut still reads lutDim and lutStrength from Params, so a LUT-on
  // variant passes colour through when the dimension is below 2 or the strength is near zero.
  v.lut = p.lutEnable != 0 ? 1 : 0;
  const bool yuv = v.mode != kShaderRgb;
  // RGB frames never reach YuvToRgb, so their range is pinned to 2. The shader treats every range
  // other than 1 as limited.
  v.range = yuv && p.colorRange == 1 ? 1 : 2;
  // Only 2 and 3 pick their own coefficients in YuvToRgb; every other value takes the BT.601
  // branch, so it is folded to 1.
  v.space = yuv && (p.colorSpace == 2 || p.colorSpace == 3) ? p.colorSpace : 1;
  return v;
}

// No vertex program of its own is needed: uv comes from kRenderVertexShader's output.
const char kGpuOsdPixelShader[] = R"(#version 300 es
precision highp float;
precision highp sampler2D;

uniform sampler2D osdTex;

in vec2 uv;
out vec4 outColor;

void main() {
  outColor = texture(osdTex, uv);
}
)";

const platform::GpuPixelProgramLayout& GpuOsdPixelLayout() {
  // The empty block name means there is no constant block, and osdTex is the only sampler. The
  // function-local static is built once, on first call.
  static const platform::GpuPixelProgramLayout layout{"", {"osdTex"}};
  return layout;
}

const platform::GpuPixelProgramLayout& RenderPixelLayout() {
  // These names must match the uniform block and sampler declarations in kRenderPixelShader. Their
  // order gives tex0, tex1 and lutTex units 0, 1 and 2.
  static const platform::GpuPixelProgramLayout layout{"Params", {"tex0", "tex1", "lutTex"}};
  return layout;
}

}  // namespace ovix
