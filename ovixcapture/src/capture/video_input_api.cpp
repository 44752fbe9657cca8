// The video input's exported functions: creation and configuration.
#include "capture/video_input.h"
#include "core/api_guard.h"
#include "core/library_state.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"

using namespace ovix;

namespace {

// Each value goes to both the requested and the selected field, so the two sets are equal after
// any of these setters. A rejected call (any size or rate of zero or below, or a format of 0)
// leaves all eight fields as they were.
int ApplyFormat(OvixVideoInput& in, int width, int height, int fps, int format) {
  if (width <= 0 || height <= 0 || fps <= 0 || format == 0) return OVIX_ERR_INVALID_ARG;
  in.requestedWidth = in.selectedWidth = width;
  in.requestedHeight = in.selectedHeight = height;
  in.requestedFps = in.selectedFps = fps;
  in.requestedFormat = in.selectedFormat = format;
  OVIX_LOG(kTagVideoInput, "Set video format %dx%d fps=%d fmt=%d", width, height, fps, format);
  return OVIX_OK;
}

}  // namespace

extern "C" {

// Returns null before the library is initialised or when MakePort yields nothing; otherwise the
// caller gets the port's handle, not the object pointer.
OvixPortHandle OVIX_CreateVideoInput(void) {
  if (!library_state::IsInitialised()) return nullptr;
  OvixVideoInput* port = MakePort<OvixVideoInput>();
  return port ? port->Handle() : nullptr;
}

int OVIX_SetVideoInputDevice(OvixPortHandle port, int index) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto in = LivePortAs<OvixVideoInput>(port);
    // A negative index is rejected; an index is not checked against the devices present.
    if (!in || index < 0) return OVIX_ERR_INVALID_ARG;
    in->deviceIndex = index;
    OVIX_LOG(kTagVideoInput, "Set video device index=%d", index);
    return OVIX_OK;
  });
}

int OVIX_SetVideoInputFormat(OvixPortHandle port, int width, int height, int fps, int format) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto in = LivePortAs<OvixVideoInput>(port);
    if (!in) return OVIX_ERR_INVALID_ARG;
    return ApplyFormat(*in, width, height, fps, format);
  });
}

int OVIX_SetVideoInputConfig(OvixPortHandle port, const OvixVideoInputConfig* config) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto in = LivePortAs<OvixVideoInput>(port);
    if (!in || !config || config->deviceIndex < 0) return OVIX_ERR_INVALID_ARG;
    in->deviceIndex = config->deviceIndex;
    OVIX_LOG(kTagVideoInput, "Set video device index=%d", config->deviceIndex);
    // Colour space, range and buffers are written only when the format passes this check.
    const int r = ApplyFormat(*in, config->width, config->height, config->fps, config->format);
    if (r != OVIX_OK) return r;
    in->colorSpace = config->colorSpace;
    in->range = config->range;
    // A buffer count of zero or below falls back to 4, the member's default.
    in->buffers = config->buffers <= 0 ? 4 : config->buffers;
    OVIX_LOG(kTagVideoInput, "Set video config device=%d %dx%d fps=%d fmt=%d cs=%d range=%d buffers=%d",
             config->deviceIndex, config->width, config->height, config->fps, config->format, config->colorSpace,
             config->range, in->buffers);
    return OVIX_OK;
  });
}

}  // extern "C"
