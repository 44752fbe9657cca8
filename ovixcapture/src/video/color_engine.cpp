/*
 * Takes raw video frames, optionally converts them to another raw format and grades them through a
 * loaded 3D LUT, then delivers the result downstream; other formats and disabled processors pass
 * the frame through unchanged. The configuration and the LUT are shared between the API calls that
 * set them and the frame path, both under engineLock_; the frame path copies them out under the
 * lock and converts without it. Loading a cube file parses it, builds the table and its
 * fixed-point form, and swaps both in as one value; clearing swaps in an empty one.
 */
#include "video/color_engine.h"

#include <cstdint>
#include <new>

#include "core/api_guard.h"
#include "core/library_state.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"
#include "video/cube_file.h"

namespace ovix {

namespace {

// Raw formats are the constant range from YUY2 to RGB32; a frame of any format outside it is
// delivered untouched.
bool IsRawFormat(int32_t f) { return f >= OVIX_FORMAT_YUY2 && f <= OVIX_FORMAT_RGB32; }

}  // namespace

int OvixVideoColorEngine::SetConfig(const OvixColorConfig& config) {
  // An output format above 4 gives OVIX_ERR_UNSUPPORTED, unlike the other checks, which give
  // invalid-arg.
  if (config.outFmt > 4) return OVIX_ERR_UNSUPPORTED;
  if (config.processor > 3) return OVIX_ERR_INVALID_ARG;
  // Written so that NaN fails too: it would pass both "< 0" and "> 1".
  if (!(config.strength >= 0.0f && config.strength <= 1.0f)) return OVIX_ERR_INVALID_ARG;
  OvixColorConfig stored = config;
  stored.strength = stored.strength < 0.0f ? 0.0f : (stored.strength > 1.0f ? 1.0f : stored.strength);
  {
    std::lock_guard lock(engineLock_);
    // Only the store is under the lock; the log below reads the local copy.
    config_ = stored;
  }
  OVIX_LOG(kTagVideoColor, "ColorEngine config processor=%d enable=%d outFmt=%d strength=%.3f cs=%d range=%d",
           static_cast<int>(stored.processor), stored.enable, static_cast<int>(stored.outFmt),
           static_cast<double>(stored.strength), stored.cs, stored.range);
  return OVIX_OK;
}

OvixColorConfig OvixVideoColorEngine::Config() const {
  std::lock_guard lock(engineLock_);
  return config_;
}

void OvixVideoColorEngine::SetLut(ColorEngineLut lut) {
  ColorEngineLut old;
  {
    std::lock_guard lock(engineLock_);
    old = std::move(lut_);
    lut_ = std::move(lut);
  }
  // old is released here, outside the lock.
}

int32_t OvixVideoColorEngine::LutSize() const {
  std::lock_guard lock(engineLock_);
  // 0 when no table is loaded.
  return lut_.table ? lut_.table->size : 0;
}

int OvixVideoColorEngine::OnVideoFrame(const OvixVideoFrame* frame) {
  if (!frame) return OVIX_ERR_INVALID_ARG;
  if (!IsRawFormat(frame->format)) {
    DeliverVideo(frame);
    return OVIX_OK;
  }
  OvixColorConfig config;
  ColorEngineLut active;
  {
    std::lock_guard lock(engineLock_);
    config = config_;
    // The LUT is taken only when enabled, with a size of at least 2 and table data; copying it
    // keeps the table held for this frame's whole conversion even if SetLut swaps in another.
    if (config.enable != 0 && lut_.table && lut_.table->size >= 2 && !lut_.table->table.empty()) active = lut_;
  }
  // Only processors 1 and 3 run the CPU conversion; every other value passes the frame through.
  if (config.processor != 1 && config.processor != 3) {
    DeliverVideo(frame);
    return OVIX_OK;
  }
  const int32_t outFormat =
      config.outFmt >= 1 && config.outFmt <= 4 ? static_cast<int32_t>(config.outFmt) : frame->format;
  // No grading and no format change: the input frame goes on without a copy.
  if (!active.table && outFormat == frame->format) {
    DeliverVideo(frame);
    return OVIX_OK;
  }
  ColorConversion job;
  job.outFormat = outFormat;
  // With no colour space set it is chosen by size: 1280x720 gives 2, 720x576 gives 1, 1024x600
  // gives 2 because its height is over 576. The converter treats 1 as BT.601 and every other value
  // as the other matrix.
  job.colorSpace = config.cs >= 1 && config.cs <= 3 ? config.cs
                   : frame->width >= 1280 || frame->height > 576 ? 2
                                                                  : 1;
  // Only range 1 means full range; any other value is taken as limited.
  job.fullRange = config.range == 1;
  job.strength = config.strength;
  job.lut = active.table.get();
  job.fixedLut = active.fixed.get();
  // No pixels to read, or rows too long for a 32-bit stride: refused like an
  // empty frame rather than read out of bounds.
  if (frame->width < 1 || frame->height < 1 || !frame->data[0] || frame->width > INT32_MAX / 4)
    return OVIX_ERR_INVALID_ARG;
  OvixVideoFrame out;
  try {
    ConvertColorFrame(*frame, job, buffers_, out);
  } catch (const std::bad_alloc&) {
    OVIX_LOG(kTagVideoColor, "ColorEngine out of memory, drop frame %dx%d fmt=%d", frame->width, frame->height,
             frame->format);
    // Running out of memory drops only this frame: nothing is delivered.
    return OVIX_ERR_FAILED;
  }
  // out points into buffers_, which the next converted frame overwrites.
  DeliverVideo(&out);
  return OVIX_OK;
}

}  // namespace ovix

using namespace ovix;

extern "C" {

OvixPortHandle OVIX_CreateVideoColorEngine(void) {
  if (!library_state::IsInitialised()) return nullptr;
  OvixVideoColorEngine* port = MakePort<OvixVideoColorEngine>();
  return port ? port->Handle() : nullptr;
}

int OVIX_SetVideoColorEngineConfig(OvixPortHandle port, const OvixColorConfig* cfg) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto engine = LivePortAs<OvixVideoColorEngine>(port);
    if (!engine || !cfg) return OVIX_ERR_INVALID_ARG;
    // SetConfig's result is passed on as is, so an unsupported output format stays distinct from
    // an invalid argument.
    return engine->SetConfig(*cfg);
  });
}

int OVIX_GetVideoColorEngineConfig(OvixPortHandle port, OvixColorConfig* out) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto engine = LivePortAs<OvixVideoColorEngine>(port);
    if (!engine || !out) return OVIX_ERR_INVALID_ARG;
    *out = engine->Config();
    return OVIX_OK;
  });
}

int OVIX_LoadVideoColorEngineCubeFile(OvixPortHandle port, const OvixWChar* path) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto engine = LivePortAs<OvixVideoColorEngine>(port);
    if (!engine || !path || path[0] == 0) return OVIX_ERR_INVALID_ARG;
    const std::string logPath = CubePathForLog(path);
    CubeParseResult parsed;
    switch (LoadCubeFile(path, CubeDomainRule::kColorEngine, parsed)) {
      case CubeLoadStatus::kOk: break;
      case CubeLoadStatus::kInvalidPath: return OVIX_ERR_INVALID_ARG;
      case CubeLoadStatus::kOpenFailed:
        OVIX_LOG(kTagVideoColor, "ColorEngine load cube failed: open file failed path=%s", logPath.c_str());
        return OVIX_ERR_FAILED;
      case CubeLoadStatus::kParseError:
        OVIX_LOG(kTagVideoColor, "ColorEngine load cube failed: parse error path=%s", logPath.c_str());
        return OVIX_ERR_FAILED;
    }
    ColorEngineLut lut;
    lut.table = BuildColorEngineLut(parsed);
    // The fixed-point form is built once per load from the same table, not per frame.
    lut.fixed = std::make_shared<const color::ColorEngineFixedLut>(*lut.table);
    // The size is read before lut is moved into the engine.
    const int32_t size = lut.table->size;
    engine->SetLut(std::move(lut));
    OVIX_LOG(kTagVideoColor, "ColorEngine cube loaded path=%s dim=%d", logPath.c_str(), size);
    return OVIX_OK;
  });
}

int OVIX_ClearVideoColorEngineLut(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto engine = LivePortAs<OvixVideoColorEngine>(port);
    if (!engine) return OVIX_ERR_INVALID_ARG;
    // An empty LUT stops grading from the next frame; a frame already converting keeps its own
    // copy.
    engine->SetLut({});
    OVIX_LOG(kTagVideoColor, "ColorEngine LUT cleared");
    return OVIX_OK;
  });
}

}  // extern "C"
