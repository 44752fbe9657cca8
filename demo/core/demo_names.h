// The texts the demo builds from the local time: the date/time overlay's
// text and a snapshot's file path.
#pragma once

#include <string>

#include "demo_clock.h"

namespace ovix::demo {

// "YYYY-MM-DD hh:mm:ss".
std::string DateTimeText(const OvixDemoLocalTime& t);

// "<folder>/ch<channel>_YYYYMMDD_hhmmss.<jpg|bmp>". The folder and the name
// are joined with "/" (the path separator here).
std::string SnapshotPath(const std::string& folder, int channel, const OvixDemoLocalTime& t, bool jpeg);

}  // namespace ovix::demo
