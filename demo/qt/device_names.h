// The names of one of the library's device lists, as the dialogs list them.
#pragma once

#include <string>
#include <vector>

#include "ovixcapture.h"

namespace ovix::demo {

struct DeviceName {
  int index = 0;
  std::string name;  // as the library reports it, normally UTF-8
};

// Every device of a list whose information can be read, in list order: the
// list's count and information functions, e.g. OVIX_GetVideoDeviceCount and
// OVIX_GetVideoDeviceInfo.
std::vector<DeviceName> ReadDeviceNames(int (*count)(), int (*info)(int, OvixDeviceInfo*));

}  // namespace ovix::demo
