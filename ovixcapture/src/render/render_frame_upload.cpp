// The frame on the GPU: its textures by pixel format, the upload of one
// frame into them, and the draw pass that turns them into a picture in a
// target (the window's back buffer or the final texture).
#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/log_tags.h"
#include "render/bgra_convert.h"
#include "render/frame_pixels.h"
#include "render/render_shaders.h"
#include "render/video_render.h"

namespace ovix {

using platform::GpuFormat;

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// rows rows of copy bytes (pitch apart) widened into out to rowBytes each,
// every added byte repeating the one lag bytes before it: the half pair an
// odd width ends with, completed, so a texture holds nothing from beyond a
// row.
const uint8_t* WidenRows(const uint8_t* src, int64_t pitch, int64_t copy, int64_t rows, int64_t rowBytes,
                         int64_t lag, std::vector<uint8_t>& out) {
  // out is the reused staging_ buffer; resize keeps its storage when the size does not grow.
  out.resize(static_cast<size_t>(rowBytes * rows));
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* dst = out.data() + rowBytes * y;
    std::memcpy(dst, src + pitch * y, static_cast<size_t>(copy));
    // NV12 width 5 has 6-byte chroma rows: a 5-byte source row is copied, and byte 5 repeats byte
    // 4 (lag 1). YUY2 width 3 widens 6 bytes to 8: byte 6 repeats Y0 at 4, and byte 7 repeats U at
    // 5 (lag 2).
    for (int64_t i = copy; i < rowBytes; ++i) dst[i] = dst[i - lag];
  }
  return out.data();
}

}  // namespace

// Zeroing size and format makes the reuse check in EnsureFrameTextures fail, so the next call
// creates the textures again.
void OvixVideoRender::ReleaseFrameTextures() {
  frameView_.reset();
  frameTexture_.reset();
  chromaView_.reset();
  chromaTexture_.reset();
  textureWidth_ = textureHeight_ = 0;
  textureFormat_ = 0;
}

// Keeps the textures while size, format and every view the format needs exist; otherwise it
// releases all of them and makes them anew. NV12 gets a full-size R8 luma texture and a half-size
// RG8 chroma texture, rounded up. YUY2 gets RGBA8 with one texel per pixel pair, and every other
// format BGRA8 at full size. Any failed step releases all of them.
int OvixVideoRender::EnsureFrameTextures(int width, int height, int32_t format) {
  if (!device_ || width < 1 || height < 1) return OVIX_ERR_INVALID_ARG;
  const bool nv12 = format == OVIX_FORMAT_NV12;
  if (frameTexture_ && frameView_ && (!nv12 || (chromaTexture_ && chromaView_)) && width == textureWidth_ &&
      height == textureHeight_ && format == textureFormat_)
    return OVIX_OK;
  ReleaseFrameTextures();

  int tw = width;
  GpuFormat texFormat = GpuFormat::BGRA8;
  if (nv12) {
    texFormat = GpuFormat::R8;
  } else if (format == OVIX_FORMAT_YUY2) {
    texFormat = GpuFormat::RGBA8;
    // One texel holds a pair, so an odd width rounds up: 1279 pixels become 640 texels, and Upload
    // fills the last half.
    tw = (width + 1) / 2;
  }
  HRESULT hr = device_->CreateTexture2D(tw, height, texFormat, false, frameTexture_);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateTexture2D frame failed hr=0x%08X size=%dx%d fmt=%d", Hex(hr), tw, height, format);
    ReleaseFrameTextures();
    return OVIX_ERR_FAILED;
  }
  if (hr = device_->CreateShaderResourceView(*frameTexture_, frameView_); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreateShaderResourceView frame failed hr=0x%08X", Hex(hr));
    ReleaseFrameTextures();
    return OVIX_ERR_FAILED;
  }
  if (nv12) {
    // 1920x1080 gives 960x540 chroma; 5x3 gives 3x2.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    if (hr = device_->CreateTexture2D(cw, ch, GpuFormat::RG8, false, chromaTexture_); Failed(hr)) {
      OVIX_LOG(kTagVideoRender, "CreateTexture2D NV12 UV failed hr=0x%08X size=%dx%d", Hex(hr), cw, ch);
      ReleaseFrameTextures();
      return OVIX_ERR_FAILED;
    }
    if (hr = device_->CreateShaderResourceView(*chromaTexture_, chromaView_); Failed(hr)) {
      OVIX_LOG(kTagVideoRender, "CreateShaderResourceView NV12 UV failed hr=0x%08X", Hex(hr));
      ReleaseFrameTextures();
      return OVIX_ERR_FAILED;
    }
  }
  // Stores the pixel width, not the texel width, and only after every object exists.
  textureWidth_ = width;
  textureHeight_ = height;
  textureFormat_ = format;
  OVIX_LOG(kTagVideoRender, "D3D frame texture created size=%dx%d fmt=%d", width, height, format);
  return OVIX_OK;
}

// Writes one frame into the textures EnsureFrameTextures made. It does not create them, so that
// call for the frame's size and format must come first. RGB32 rows go in directly, RGB24 through a
// CPU conversion, and NV12 or YUY2 rows directly or widened for odd widths.
int OvixVideoRender::Upload(const OvixVideoFrame& frame) {
  if (!device_ || !frameTexture_ || !frame.data[0] || frame.width < 1 || frame.height < 1)
    return OVIX_ERR_INVALID_ARG;
  FramePlanes planes;
  if (!LocateFramePlanes(frame, planes)) {
    OVIX_LOG(kTagVideoRender, "VideoRender upload unsupported pixel format=%d", frame.format);
    return OVIX_ERR_UNSUPPORTED;
  }
  const int64_t W = frame.width, H = frame.height;
  const auto pitch = static_cast<int>(planes.pitch);
  HRESULT hr = S_OK;
  switch (frame.format) {
    case OVIX_FORMAT_RGB32:
      hr = device_->UpdateTexture(*frameTexture_, planes.rows, pitch);
      break;
    // Converted to 4-byte pixels in staging_ to fit the BGRA8 texture, then uploaded with a pitch
    // of 4 times the width.
    case OVIX_FORMAT_RGB24: {
      const int converted = ConvertFrameToBgra(&frame, staging_);
      if (converted != OVIX_OK) return converted;
      hr = device_->UpdateTexture(*frameTexture_, staging_.data(), static_cast<int>(4 * W));
      break;
    }
    case OVIX_FORMAT_NV12: {
      if (!chromaTexture_) return OVIX_ERR_FAILED;
      hr = device_->UpdateTexture(*frameTexture_, planes.rows, pitch);
      // Chroma row bytes are the width rounded up to even: width 5 gives 6, three U,V pairs. A
      // source pitch at least that long is uploaded as it is.
      const int64_t chromaRow = (W + 1) / 2 * 2;
      if (Failed(hr)) break;
      if (planes.chromaPitch < chromaRow) {
        // Chroma rows as long as an odd width end with a U alone: V repeats it.
        const uint8_t* rows =
            WidenRows(planes.chroma, planes.chromaPitch, planes.chromaPitch, (H + 1) / 2, chromaRow, 1, staging_);
        hr = device_->UpdateTexture(*chromaTexture_, rows, static_cast<int>(chromaRow));
      } else {
        hr = device_->UpdateTexture(*chromaTexture_, planes.chroma, static_cast<int>(planes.chromaPitch));
      }
      break;
    }
    // Even widths upload the packed rows directly, one RGBA8 texel per pixel pair.
    default: {  // YUY2
      if ((W & 1) == 0) {
        hr = device_->UpdateTexture(*frameTexture_, planes.rows, pitch);
        break;
      }
      // An odd width ends each row with half a pair: Y1 repeats Y0 and V
      // repeats U, as the CPU conversion reads such a pixel.
      const int64_t rowBytes = (W + 1) * 2;
      // Width 3 gives rows of 8 bytes, of which at most 6 are copied from the source.
      const uint8_t* rows =
          WidenRows(planes.rows, planes.pitch, std::min<int64_t>(planes.pitch, 2 * W), H, rowBytes, 2, staging_);
      hr = device_->UpdateTexture(*frameTexture_, rows, static_cast<int>(rowBytes));
      break;
    }
  }
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "VideoRender upload failed hr=0x%08X fmt=%d", Hex(hr), frame.format);
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

// The program with this draw's settings fixed, made on first use; the
// program that reads them at run time when a variant cannot be made.
platform::GpuPixelShader* OvixVideoRender::PixelShaderFor(const RenderParams& p) {
  // Variants are cached by the key of the settings that select them. A hit with an empty entry
  // means an earlier compile failed, so the base program is used without compiling again.
  const int key = VariantOf(p).Key();
  auto it = pixelVariants_.find(key);
  if (it != pixelVariants_.end()) return it->second ? it->second.get() : pixelShader_.get();
  std::unique_ptr<platform::GpuCompiledShader> code;
  std::unique_ptr<platform::GpuPixelShader> shader;
  std::string message;
  HRESULT hr = device_->CompilePixelShader(RenderPixelShaderText(&p), *vertexCode_, RenderPixelLayout(), code, message);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "D3D pixel shader compile failed: %s", message.c_str());
  } else if (hr = device_->CreatePixelShader(*code, shader); Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "CreatePixelShader failed hr=0x%08X", Hex(hr));
  }
  platform::GpuPixelShader* chosen = shader ? shader.get() : pixelShader_.get();
  // A failed variant is stored as an empty entry too, so each failing key costs one compile only.
  pixelVariants_[key] = std::move(shader);
  return chosen;
}

// One full pass: clear and bind the target, fill RenderParams from the texture format and the
// applied colour settings, pick a pixel program, upload the constants, bind up to three textures,
// draw, and unbind them. The units are emptied whatever the draw's result, so no view stays bound
// after the pass.
int OvixVideoRender::DrawPass(platform::GpuRenderTarget* target, int width, int height, bool nearest) {
  if (!device_ || !target || !frameView_ || width < 1 || height < 1) return OVIX_ERR_FAILED;
  static constexpr float kClear[4] = {0.02f, 0.02f, 0.02f, 1.0f};
  device_->ClearRenderTarget(*target, kClear);
  device_->SetRenderTarget(target);
  device_->SetViewport(width, height);
  RenderParams p{};
  p.mode = textureFormat_ == OVIX_FORMAT_NV12 ? kShaderNv12 : textureFormat_ == OVIX_FORMAT_YUY2 ? kShaderYuy2 : kShaderRgb;
  p.interp = nearest ? 1 : 0;
  // A strength of 1.5 becomes 1.0, and -0.2 becomes 0.0.
  p.lutStrength = std::clamp(appliedColor_.strength, 0.0f, 1.0f);
  // A colour space outside 1..3 is chosen from the frame size: 1280 wide or more, or taller than
  // 576, gives 2, and anything smaller gives 1. For example, 720x576 gives 1, while 1280x720 and
  // 720x580 give 2.
  if (appliedColor_.cs >= 1 && appliedColor_.cs <= 3)
    p.colorSpace = appliedColor_.cs;
  else
    p.colorSpace = textureWidth_ >= 1280 || textureHeight_ > 576 ? 2 : 1;
  // Any range other than 1 or 2 is taken as 2.
  p.colorRange = appliedColor_.range == 1 || appliedColor_.range == 2 ? appliedColor_.range : 2;
  for (int c = 0; c < 3; ++c) {
    // Without a table the domain is 0..1 on each channel.
    p.domainMin[c] = appliedTable_ ? appliedTable_->domainMin[c] : 0.0f;
    p.domainMax[c] = appliedTable_ ? appliedTable_->domainMax[c] : 1.0f;
  }
  // The LUT is used only when grading is on, a table is ready and its texture exists; lutDim then
  // carries the texture's edge size.
  if (appliedColor_.enable != 0 && LutReady() && EnsureLutTexture() == OVIX_OK) {
    p.lutEnable = 1;
    p.lutDim = lutTextureSize_;
  }
  device_->SetShaders(vertexShader_.get(), PixelShaderFor(p));
  HRESULT hr = device_->UpdateConstants(*constants_, &p, sizeof p);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Render constants update failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  device_->SetConstantBuffer(constants_.get());

  platform::GpuSampler* sampler = nearest ? pointSampler_.get() : linearSampler_.get();
  device_->SetTexture(0, frameView_.get(), sampler);
  // Chroma shares the frame's point or linear sampler; the LUT uses its own sampler, or the linear
  // one when that is missing.
  device_->SetTexture(1, textureFormat_ == OVIX_FORMAT_NV12 ? chromaView_.get() : nullptr, sampler);
  device_->SetTexture(2, p.lutEnable ? lutView_.get() : nullptr, lutSampler_ ? lutSampler_.get() : linearSampler_.get());
  hr = device_->DrawQuad();
  for (int unit = 0; unit < 3; ++unit) device_->SetTexture(unit, nullptr, nullptr);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoRender, "Render draw failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

}  // namespace ovix
