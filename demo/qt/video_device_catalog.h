// What the video device dialog asks the library: the device list, each
// device's capture formats and its property pages. The library's catalog
// calls the exported functions; tests hand the dialog a catalog of their own.
#pragma once

#include <string>
#include <vector>

#include "device_names.h"
#include "ovixcapture.h"

namespace ovix::demo {

using VideoDeviceEntry = DeviceName;

class VideoDeviceCatalog {
 public:
  virtual ~VideoDeviceCatalog() = default;
  virtual int Refresh() = 0;
  // Every device whose information can be read, in list order.
  virtual std::vector<VideoDeviceEntry> Devices() = 0;
  // Every capture format of the device that can be read, in list order.
  virtual std::vector<OvixVideoCapability> Capabilities(int device) = 0;
  virtual int ShowDevicePropertyPage(void* window, int device) = 0;
  virtual int ShowCrossbarPropertyPage(void* window, int device) = 0;
};

class LibraryVideoDeviceCatalog final : public VideoDeviceCatalog {
 public:
  int Refresh() override;
  std::vector<VideoDeviceEntry> Devices() override;
  std::vector<OvixVideoCapability> Capabilities(int device) override;
  int ShowDevicePropertyPage(void* window, int device) override;
  int ShowCrossbarPropertyPage(void* window, int device) override;
};

}  // namespace ovix::demo
