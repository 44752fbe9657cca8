// The V4L2 capture nodes as capture devices: every /dev/video* node whose
// device capabilities include single-planar video capture and streaming
// I/O. Metadata, output-only and memory-to-memory nodes are left out, and so
// is a node that vanished or cannot be opened, with a log line.
#pragma once

#include <memory>

#include "platform/capture/capture_device_provider.h"
#include "platform/capture/linux/v4l2_io.h"

namespace ovix::platform::v4l2 {

class V4l2DeviceProvider final : public CaptureDeviceProvider {
 public:
  explicit V4l2DeviceProvider(std::shared_ptr<V4l2Io> io) : io_(std::move(io)) {}
  HRESULT EnumerateVideoDevices(std::unique_ptr<CaptureDeviceEnumerator>& out) override;

 private:
  std::shared_ptr<V4l2Io> io_;
};

// The provider over the real kernel.
V4l2DeviceProvider& SystemV4l2Provider();

}  // namespace ovix::platform::v4l2
