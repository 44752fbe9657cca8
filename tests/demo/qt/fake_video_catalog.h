// A device list for the video device dialog that the test writes itself, so
// it can hold devices the built-in ones never show (compressed-only ones).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "video_device_catalog.h"

namespace ovix::demo::test {

// Serves a fixed device list in which a device's position is its device number. Every
// property-page request is recorded and answered with pageResult.
class FakeVideoCatalog final : public VideoDeviceCatalog {
 public:
  struct Device {
    std::string name;
    std::vector<OvixVideoCapability> caps;
  };
  explicit FakeVideoCatalog(std::vector<Device> devices) : devices_(std::move(devices)) {}

  // There is nothing to rescan, so only the number of calls is kept and 0 is returned.
  int Refresh() override {
    ++refreshes;
    return 0;
  }
  std::vector<VideoDeviceEntry> Devices() override {
    std::vector<VideoDeviceEntry> entries;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      entries.push_back({static_cast<int>(i), devices_[i].name});
    }
    return entries;
  }
  std::vector<OvixVideoCapability> Capabilities(int device) override {
    // A device number outside the list yields no capabilities instead of an error.
    if (device < 0 || device >= static_cast<int>(devices_.size())) {
      return {};
    }
    return devices_[static_cast<std::size_t>(device)].caps;
  }
  int ShowDevicePropertyPage(void*, int device) override {
    devicePages.push_back(device);
    return pageResult;
  }
  int ShowCrossbarPropertyPage(void*, int device) override {
    crossbarPages.push_back(device);
    return pageResult;
  }

  // Public so tests can set pageResult beforehand and read afterwards what was asked.
  int refreshes = 0;
  int pageResult = 0;
  std::vector<int> devicePages;
  std::vector<int> crossbarPages;

 private:
  std::vector<Device> devices_;
};

// The fourth field is always 1 for these capabilities.
inline OvixVideoCapability Cap(int w, int h, int fps, int format) {
  return {w, h, fps, 1, format};
}

// Device 0: two sizes with several rates and formats; device 1: compressed
// formats only.
inline FakeVideoCatalog TwoCameras() {
  // The second name is split over two literals because the letters after the last hex escape are
  // themselves hex digits and would otherwise extend it.
  return FakeVideoCatalog({{"Desk Camera",
                            {Cap(640, 480, 30, OVIX_FORMAT_YUY2), Cap(640, 480, 15, OVIX_FORMAT_YUY2),
                             Cap(1280, 720, 30, OVIX_FORMAT_NV12), Cap(1280, 720, 30, OVIX_FORMAT_RGB32),
                             Cap(1280, 720, 60, OVIX_FORMAT_YUY2), Cap(1920, 1080, 30, OVIX_FORMAT_MJPG)}},
                           {"Kamera \xC3\xBC"
                            "ber USB",
                            {Cap(1920, 1080, 30, OVIX_FORMAT_MJPG), Cap(1280, 720, 60, OVIX_FORMAT_H264)}}});
}

}  // namespace ovix::demo::test
