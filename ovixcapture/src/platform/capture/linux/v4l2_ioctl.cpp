/*
 * Xioctl repeats a call interrupted by a signal until it completes, and logs any other failure
 * unless it is the errno the caller passed as quiet.
 */
#include "platform/capture/linux/v4l2_ioctl.h"

#include <cerrno>

#include "core/log.h"
#include "core/log_tags.h"

namespace ovix::platform::v4l2 {

int Xioctl(const V4l2Fd& fd, unsigned long request, const char* name, void* arg, int quietErrno) {
  int r;
  do {
    r = fd.Io().Ioctl(fd.Get(), request, arg);
  } while (r == -EINTR);
  if (r >= 0) return 0;
  if (-r != quietErrno) LogCallFailure(name, fd.Path(), -r);
  return -r;
}

void LogCallFailure(const char* call, const std::string& path, int err) {
  OVIX_LOG(kTagVideoInput, "V4L2 %s failed device=%s winerr=%d", call, path.c_str(), err);
}

}  // namespace ovix::platform::v4l2
