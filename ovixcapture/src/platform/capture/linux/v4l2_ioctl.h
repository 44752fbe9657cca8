// One ioctl on a device node as the backend makes it: interrupted calls are
// repeated, and a failure is logged with the request's name, the node and
// the system error, unless the caller expects that error (the end of a
// VIDIOC_ENUM_* list, an empty queue).
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/capture/linux/v4l2_handles.h"

namespace ovix::platform::v4l2 {

// 0, or the positive errno of the failure. quietErrno: an error that is an
// answer, not a failure, and is not logged.
int Xioctl(const V4l2Fd& fd, unsigned long request, const char* name, void* arg, int quietErrno = 0);

// Logs "V4L2 <call> failed device=<path> winerr=<errno>".
void LogCallFailure(const char* call, const std::string& path, int err);

// A device error as a result code; a vanished device is ENODEV as well.
inline HRESULT HrFromV4l2(int err) { return err == 0 ? S_OK : HrFromErrno(err); }

}  // namespace ovix::platform::v4l2
