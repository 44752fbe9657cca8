// Local wall-clock time as the demo shows it (date/time overlay, snapshot
// names). An interface, so tests can fix the time the names are built from.
#pragma once

namespace ovix::demo {

struct OvixDemoLocalTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

class OvixDemoClock {
 public:
  virtual ~OvixDemoClock() = default;
  virtual OvixDemoLocalTime Now() const = 0;
};

// The machine's local time.
class OvixDemoSystemClock final : public OvixDemoClock {
 public:
  OvixDemoLocalTime Now() const override;
};

}  // namespace ovix::demo
