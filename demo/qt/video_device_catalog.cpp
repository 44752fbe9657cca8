/*
 * Forwards each catalog request straight to the library's exported functions; the only added logic
 * is the loop that collects capture formats.
 */
#include "video_device_catalog.h"

namespace ovix::demo {

int LibraryVideoDeviceCatalog::Refresh() {
  return OVIX_RefreshDeviceList();
}

std::vector<VideoDeviceEntry> LibraryVideoDeviceCatalog::Devices() {
  return ReadDeviceNames(OVIX_GetVideoDeviceCount, OVIX_GetVideoDeviceInfo);
}

std::vector<OvixVideoCapability> LibraryVideoDeviceCatalog::Capabilities(int device) {
  std::vector<OvixVideoCapability> caps;
  // Formats whose read does not return OVIX_OK are skipped, so positions in the result can differ
  // from the library's indices. A count of zero or less gives an empty list.
  const int count = OVIX_GetVideoCapabilityCount(device);
  for (int i = 0; i < count; ++i) {
    OvixVideoCapability cap{};
    if (OVIX_GetVideoCapability(device, i, &cap) == OVIX_OK) {
      caps.push_back(cap);
    }
  }
  return caps;
}

int LibraryVideoDeviceCatalog::ShowDevicePropertyPage(void* window, int device) {
  return OVIX_ShowVideoDevicePropertyPage(window, device);
}

int LibraryVideoDeviceCatalog::ShowCrossbarPropertyPage(void* window, int device) {
  return OVIX_ShowVideoCrossbarPropertyPage(window, device);
}

}  // namespace ovix::demo
