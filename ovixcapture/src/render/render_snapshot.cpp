// Snapshots of what the renderer shows.
#include "core/log.h"
#include "core/log_tags.h"
#include "render/video_render.h"

namespace ovix {

void OvixVideoRender::StoreDrawnFrame(const OvixVideoFrame&) {}

}  // namespace ovix
