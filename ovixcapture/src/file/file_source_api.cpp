// The file source's exported functions.
#include "core/api_guard.h"
#include "core/library_state.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "core/port_registry.h"
#include "file/file_source.h"

using namespace ovix;

extern "C" {

// Null when the library is not initialised, the config is missing, its path is empty or MakePort
// fails; otherwise the handle is the one the registry gave the new source.
OvixPortHandle OVIX_CreateFileSource(const OvixFileSourceConfig* config) {
  return Guarded(static_cast<OvixPortHandle>(nullptr), [&]() -> OvixPortHandle {
    if (!library_state::IsInitialised() || !config || config->path[0] == 0) return nullptr;
    OvixFileSource* port = MakePort<OvixFileSource>(*config);
    return port ? port->Handle() : nullptr;
  });
}

// The output's handle comes back only while the source handle is live and names a file source; the
// hold on the source lasts just for this call.
OvixPortHandle OVIX_FileSourceGetVideoOutput(OvixPortHandle source) {
  return Guarded(static_cast<OvixPortHandle>(nullptr), [&]() -> OvixPortHandle {
    auto fs = LivePortAs<OvixFileSource>(source);
    return fs ? fs->VideoOutput().Handle() : nullptr;
  });
}

OvixPortHandle OVIX_FileSourceGetAudioOutput(OvixPortHandle source) {
  return Guarded(static_cast<OvixPortHandle>(nullptr), [&]() -> OvixPortHandle {
    auto fs = LivePortAs<OvixFileSource>(source);
    return fs ? fs->AudioOutput().Handle() : nullptr;
  });
}

// A live handle that is not a file source also gives OVIX_ERR_INVALID_ARG, while OVIX_ERR_FAILED
// from GetInfo means the file is not open.
int OVIX_FileSourceGetInfo(OvixPortHandle source, OvixFileSourceInfo* out) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto fs = LivePortAs<OvixFileSource>(source);
    if (!fs || !out) return OVIX_ERR_INVALID_ARG;
    return fs->GetInfo(*out);
  });
}

int OVIX_FileSourceSetEventCallback(OvixPortHandle source, OvixFileSourceEventCallback fn, void* user) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto fs = LivePortAs<OvixFileSource>(source);
    if (!fs) return OVIX_ERR_INVALID_ARG;
    fs->SetEventCallback(fn, user);
    return OVIX_OK;
  });
}

// Any nonzero value pauses and zero resumes.
int OVIX_FileSourcePause(OvixPortHandle source, int pause) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto fs = LivePortAs<OvixFileSource>(source);
    if (!fs) return OVIX_ERR_INVALID_ARG;
    return fs->Pause(pause != 0);
  });
}

int OVIX_FileSourceSeek(OvixPortHandle source, int64_t position) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto fs = LivePortAs<OvixFileSource>(source);
    if (!fs) return OVIX_ERR_INVALID_ARG;
    return fs->Seek(position);
  });
}

// The value is the time stamp of the last entry that drove the position, or the target of a seek.
int OVIX_FileSourceGetPosition(OvixPortHandle source, int64_t* out) {
  return Guarded(OVIX_ERR_FAILED, [&]() -> int {
    auto fs = LivePortAs<OvixFileSource>(source);
    if (!fs || !out) return OVIX_ERR_INVALID_ARG;
    *out = fs->Position();
    return OVIX_OK;
  });
}

}  // extern "C"
