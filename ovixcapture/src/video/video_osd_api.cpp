// The overlay port's exported functions. None of them logs.
#include "core/api_guard.h"
#include "core/library_state.h"
#include "core/port_registry.h"
#include "platform/base/sys.h"
#include "video/video_osd.h"

using namespace ovix;

namespace {

// Builds the item outside the port's lock and lists it through fn.
template <typename Fn>
int WithItem(OvixPortHandle port, const OvixOsdItem* record, int32_t kind, Fn&& fn) {
  // A null record, or a handle that is not a live overlay port, gives INVALID_ARG; otherwise fn
  // cannot fail, so every Set and Add reports OK.
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto osd = LivePortAs<OvixVideoOsd>(port);
    if (!osd || !record) return OVIX_ERR_INVALID_ARG;
    fn(osd->Items(), BuildOsdItem(*record, kind));
    return OVIX_OK;
  });
}

// Every listed item of the new item's kind is dropped, including ones made by Add, so a Set leaves
// exactly one item of that kind.
void ReplaceKind(OsdItemList& list, OsdItem item) { list.Replace(std::move(item)); }
// A record id of 0 or less gets the list's next id; a positive id is not checked against the list,
// and Remove then drops every item sharing it.
void Append(OsdItemList& list, OsdItem item) { list.Add(std::move(item)); }

}  // namespace

extern "C" {

OvixPortHandle OVIX_CreateVideoOsd(void) {
  // Unlike the crop and frame source constructors, this one runs inside Guarded, with null as its
  // failure value.
  return Guarded(static_cast<OvixPortHandle>(nullptr), []() -> OvixPortHandle {
    if (!library_state::IsInitialised()) return nullptr;
    OvixVideoOsd* port = MakePort<OvixVideoOsd>();
    return port ? port->Handle() : nullptr;
  });
}

int OVIX_SetVideoOsdText(OvixPortHandle port, const OvixOsdItem* item) {
  return WithItem(port, item, OVIX_OSD_TEXT, ReplaceKind);
}

int OVIX_SetVideoOsdImage(OvixPortHandle port, const OvixOsdItem* item) {
  return WithItem(port, item, OVIX_OSD_IMAGE, ReplaceKind);
}

int OVIX_AddVideoOsdText(OvixPortHandle port, const OvixOsdItem* item) {
  return WithItem(port, item, OVIX_OSD_TEXT, Append);
}

int OVIX_AddVideoOsdImage(OvixPortHandle port, const OvixOsdItem* item) {
  return WithItem(port, item, OVIX_OSD_IMAGE, Append);
}

int OVIX_AddVideoOsdRect(OvixPortHandle port, const OvixOsdItem* item) {
  return WithItem(port, item, OVIX_OSD_RECT, Append);
}

int OVIX_UpdateVideoOsdText(OvixPortHandle port, int id, const OvixWChar* text) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto osd = LivePortAs<OvixVideoOsd>(port);
    if (!osd || id <= 0 || !text) return OVIX_ERR_INVALID_ARG;
    // Read no further than a record's text field holds.
    std::u16string copy(text, sys::Utf16Length(text, OVIX_OSD_TEXT_SIZE));
    // An unknown id, or one naming an item that is not text, gives INVALID_ARG.
    return osd->Items().UpdateText(id, std::move(copy)) ? OVIX_OK : OVIX_ERR_INVALID_ARG;
  });
}

int OVIX_RemoveVideoOsdItem(OvixPortHandle port, int id) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto osd = LivePortAs<OvixVideoOsd>(port);
    if (!osd) return OVIX_ERR_INVALID_ARG;
    return osd->Items().Remove(id) ? OVIX_OK : OVIX_ERR_INVALID_ARG;
  });
}

int OVIX_ClearVideoOsd(OvixPortHandle port) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto osd = LivePortAs<OvixVideoOsd>(port);
    if (!osd) return OVIX_ERR_INVALID_ARG;
    osd->Items().Clear();
    return OVIX_OK;
  });
}

int OVIX_ConnectVideoOsdOutput(OvixPortHandle port, int output, OvixPortHandle dst) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto osd = LivePortAs<OvixVideoOsd>(port);
    if (!osd) return OVIX_ERR_INVALID_ARG;
    // A handle that is not a live port gives a null target, which ConnectOutput refuses with its
    // own result, returned as it is.
    PortRef<OvixPortBase> target = LivePort(dst);
    return osd->ConnectOutput(output, target.get());
  });
}

}  // extern "C"
