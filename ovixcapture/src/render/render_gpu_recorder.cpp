// The renderer's recorder of its final frame.
#include "core/log.h"
#include "core/log_tags.h"
#include "render/video_render.h"

namespace ovix {

int OvixVideoRender::WriteFinalFrame() { return OVIX_OK; }

bool OvixVideoRender::GpuRecorderActive() const { return false; }

void OvixVideoRender::StopGpuRecorder() {}

void OvixVideoRender::ReleaseGpuRecorder() {}

}  // namespace ovix
