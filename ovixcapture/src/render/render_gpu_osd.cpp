// The renderer's GPU overlay.
#include "core/log.h"
#include "core/log_tags.h"
#include "render/video_render.h"

namespace ovix {

int OvixVideoRender::DrawGpuOsd(platform::GpuRenderTarget*, int, int) { return OVIX_OK; }

void OvixVideoRender::ClearGpuOsd() {}

void OvixVideoRender::ReleaseGpuOsd() {}

}  // namespace ovix
