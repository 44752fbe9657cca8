/*
 * Formats a local time as the date/time overlay's text and as a snapshot path, padding every field
 * with zeros so each has a fixed width.
 */
#include "demo_names.h"

#include <cstdio>

namespace ovix::demo {

std::string DateTimeText(const OvixDemoLocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

// Hour 9, minute 7, second 1 give the time part 090701, and channel 2 gives the prefix ch2.
std::string SnapshotPath(const std::string& folder, int channel, const OvixDemoLocalTime& t, bool jpeg) {
  char name[96];
  std::snprintf(name, sizeof name, "ch%d_%04d%02d%02d_%02d%02d%02d.%s", channel, t.year, t.month, t.day, t.hour,
                t.minute, t.second, jpeg ? "jpg" : "bmp");
  return folder + "/" + name;
}

}  // namespace ovix::demo
