// The exported functions of the video render.
#include "core/api_guard.h"
#include "core/library_state.h"
#include "core/port_registry.h"
#include "render/video_render.h"

using namespace ovix;

namespace {

// Queues a GPU overlay command on a live renderer; -2 for another handle.
template <typename Make>
int QueueGpuOsd(OvixPortHandle port, Make&& make) {
  // Everything the lambda returns goes out as the result, so a live renderer always gets OVIX_OK
  // and any other handle OVIX_ERR_INVALID_ARG.
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    if (!render) return OVIX_ERR_INVALID_ARG;
    // make() runs only after the handle check, so an overlay item or text is built only for a live
    // renderer; the command is passed by value and the call returns once it is queued.
    render->QueueGpuOsd(make());
    return OVIX_OK;
  });
}

int AddGpuOsdItem(OvixPortHandle port, const OvixOsdItem* item, int32_t type, int32_t kind) {
  // The null item is checked before the handle, so a null item gives invalid-arg even on a dead or
  // foreign handle.
  if (!item) return OVIX_ERR_INVALID_ARG;
  // The lambda captures item, type and kind by reference; QueueGpuOsd calls it before it returns,
  // while they are still in scope.
  return QueueGpuOsd(port, [&] {
    GpuOsdCommand c;
    c.type = type;
    // kind is the public OSD kind that goes with the command type; each exported add function
    // below passes a matching pair.
    c.item = BuildGpuOsdItem(*item, kind);
    return c;
  });
}

}  // namespace

extern "C" {

OvixPortHandle OVIX_CreateVideoRender(void* hwnd) {
  // Before the library is initialised no port is made and the caller gets a null handle; a failed
  // MakePort also gives null.
  if (!library_state::IsInitialised()) return nullptr;
  OvixVideoRender* port = MakePort<OvixVideoRender>(hwnd);
  return port ? port->Handle() : nullptr;
}

int OVIX_SetVideoRenderConfig(OvixPortHandle port, const OvixVideoRenderConfig* cfg) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // A width or height of zero passes here; only negative sizes are refused.
    if (!render || !cfg || cfg->width < 0 || cfg->height < 0) return OVIX_ERR_INVALID_ARG;
    render->SetConfig(*cfg);
    return OVIX_OK;
  });
}

int OVIX_SetVideoRenderInterpolationMode(OvixPortHandle port, int mode) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // The unsigned cast turns a negative mode into a large value, so one comparison keeps only 0,
    // 1 and 2; e.g. -1 becomes 4294967295 with a 32-bit unsigned and is refused.
    if (!render || static_cast<unsigned>(mode) > 2u) return OVIX_ERR_INVALID_ARG;
    render->SetInterpolationMode(mode);
    return OVIX_OK;
  });
}

int OVIX_SetVideoRenderPipelineMode(OvixPortHandle port, int mode) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // The same cast keeps only 0 and 1.
    if (!render || static_cast<unsigned>(mode) > 1u) return OVIX_ERR_INVALID_ARG;
    render->SetPipelineMode(mode);
    return OVIX_OK;
  });
}

int OVIX_GetVideoRenderPipelineMode(OvixPortHandle port) {
  return Guarded(0, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // A dead or foreign handle reads as mode 0, the same as a renderer really in mode 0.
    return render ? render->PipelineMode() : 0;
  });
}

int OVIX_SetVideoRenderLutConfig(OvixPortHandle port, const OvixColorConfig* cfg) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // Written so that a NaN strength is refused as well.
    if (!render || !cfg || !(cfg->strength >= 0.0f && cfg->strength <= 1.0f)) return OVIX_ERR_INVALID_ARG;
    render->SetLutConfig(*cfg);
    return OVIX_OK;
  });
}

int OVIX_LoadVideoRenderCubeFile(OvixPortHandle port, const OvixWChar* path) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // An empty path is refused here, before the renderer sees it; any other result is the
    // renderer's own.
    if (!render || !path || path[0] == 0) return OVIX_ERR_INVALID_ARG;
    return render->LoadCubeFile(path);
  });
}

int OVIX_ClearVideoRenderLut(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    if (!render) return OVIX_ERR_INVALID_ARG;
    render->ClearLut();
    return OVIX_OK;
  });
}

int OVIX_SaveVideoRenderSnapshot(OvixPortHandle port, const OvixWChar* path, int format) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // Only the BMP and JPEG constants are accepted; any other format is invalid-arg before the
    // renderer is asked.
    if (!render || !path || path[0] == 0 || (format != OVIX_SNAPSHOT_BMP && format != OVIX_SNAPSHOT_JPEG))
      return OVIX_ERR_INVALID_ARG;
    return render->SaveSnapshot(path, format);
  });
}

int OVIX_StartVideoRenderGpuRecord(OvixPortHandle port, const OvixGpuRecordConfig* cfg) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    if (!render || !cfg || cfg->path[0] == 0) return OVIX_ERR_INVALID_ARG;
    // A path must end inside its record; one that does not is not read past it.
    bool terminated = false;
    // The scan stops at the first zero; a path that fills all OVIX_PATH_SIZE elements without one
    // leaves terminated false.
    for (size_t i = 0; i < OVIX_PATH_SIZE && !terminated; ++i) terminated = cfg->path[i] == 0;
    if (!terminated) return OVIX_ERR_INVALID_ARG;
    render->StartGpuRecord(*cfg);
    return OVIX_OK;
  });
}

int OVIX_StopVideoRenderGpuRecord(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    if (!render) return OVIX_ERR_INVALID_ARG;
    render->StopGpuRecord();
    return OVIX_OK;
  });
}

int OVIX_IsVideoRenderGpuRecording(OvixPortHandle port) {
  return Guarded(0, [&]() -> int {
    auto render = LivePortAs<OvixVideoRender>(port);
    // 1 only for a live renderer whose active flag is set; any other handle gives 0.
    return render && render->IsGpuRecording() ? 1 : 0;
  });
}

int OVIX_AddVideoRenderGpuOsdText(OvixPortHandle port, const OvixOsdItem* item) {
  return AddGpuOsdItem(port, item, kGpuOsdAddText, OVIX_OSD_TEXT);
}

int OVIX_AddVideoRenderGpuOsdImage(OvixPortHandle port, const OvixOsdItem* item) {
  return AddGpuOsdItem(port, item, kGpuOsdAddImage, OVIX_OSD_IMAGE);
}

int OVIX_AddVideoRenderGpuOsdRect(OvixPortHandle port, const OvixOsdItem* item) {
  return AddGpuOsdItem(port, item, kGpuOsdAddRect, OVIX_OSD_RECT);
}

int OVIX_UpdateVideoRenderGpuOsdText(OvixPortHandle port, int id, const OvixWChar* text) {
  return QueueGpuOsd(port, [&] {
    GpuOsdCommand c;
    c.type = kGpuOsdUpdateText;
    c.id = id;
    // A null text is not refused: the command is queued with its text as constructed.
    if (text) c.text = text;
    return c;
  });
}

int OVIX_RemoveVideoRenderGpuOsdItem(OvixPortHandle port, int id) {
  return QueueGpuOsd(port, [&] {
    GpuOsdCommand c;
    c.type = kGpuOsdRemove;
    c.id = id;
    return c;
  });
}

int OVIX_ClearVideoRenderGpuOsd(OvixPortHandle port) {
  return QueueGpuOsd(port, [] {
    GpuOsdCommand c;
    c.type = kGpuOsdClear;
    return c;
  });
}

}  // extern "C"
