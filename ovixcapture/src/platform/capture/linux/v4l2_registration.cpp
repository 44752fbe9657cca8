// Lists the V4L2 cameras ahead of the virtual ones in the shared library.
// Kept out of the backend's static library, so that the core the unit tests
// link lists only what they register themselves.
#include "platform/capture/linux/v4l2_devices.h"
#include "platform/base/services.h"

namespace {

const bool g_registered = [] {
  ovix::platform::RegisterCaptureDeviceProvider(&ovix::platform::v4l2::SystemV4l2Provider());
  return true;
}();

}  // namespace
