#include "device_names.h"

namespace ovix::demo {

std::vector<DeviceName> ReadDeviceNames(int (*count)(), int (*info)(int, OvixDeviceInfo*)) {
  std::vector<DeviceName> devices;
  const int n = count();
  for (int i = 0; i < n; ++i) {
    OvixDeviceInfo device{};
    if (info(i, &device) == OVIX_OK) {
      // Forces a terminator in case the library fills the whole name buffer.
      device.name[sizeof(device.name) - 1] = '\0';
      // Failed entries are skipped but indices keep their list positions: a count of 3 with entry
      // 1 failing gives 0 and 2.
      devices.push_back({i, device.name});
    }
  }
  return devices;
}

}  // namespace ovix::demo
