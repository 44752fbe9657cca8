// One channel of the demo: the ports that show one capture device in one
// preview pane, with its audio input, recorder, overlays, crop and
// snapshot settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ovixcapture.h"

namespace ovix::demo {

struct OvixDemoRecorderCallbackContext;

// Snapshot file types (the render's snapshot formats).
inline constexpr int kSnapshotBmp = 1;
inline constexpr int kSnapshotJpeg = 2;

struct OvixDemoChannel {
  int index = 0;                  // channel number = pane index
  void* pane = nullptr;           // window the renderer draws into (null: no window)
  bool active = false;            // the video graph runs
  bool osdTouched = false;        // an overlay command ran on the channel
  bool cropEnabled = false;       // the crop port is part of the graph
  bool recording = false;         // a recorder runs
  bool monitored = false;         // the audio input feeds the shared monitor
  bool dateTimeShown = false;     // the live date/time overlay is present
  int dateTimeId = 10000;         // overlay id of the date/time item
  OvixVideoInputConfig video{};   // device, size, rate, format, colour space, range, buffers
  OvixCropRect crop{};            // crop rectangle
  OvixPortHandle videoInput = nullptr;
  OvixPortHandle render = nullptr;
  OvixPortHandle cropPort = nullptr;
  OvixPortHandle osd = nullptr;
  OvixPortHandle audioInput = nullptr;
  OvixPortHandle recorder = nullptr;
  std::string recordPath;         // file of the running recording (UTF-8)
  std::string snapshotFolder;     // folder for snapshots (UTF-8)
  int snapshotFormat = kSnapshotBmp;
  std::vector<int> osdIds;        // ids of the overlay items added, in order
  std::vector<OvixOsdItem> osdItems;  // copies of those items, in order
  // What the running recorder's encoded-data callbacks print with; lives
  // until the recorder is destroyed.
  std::shared_ptr<OvixDemoRecorderCallbackContext> recorderCallbacks;

  // The video graph runs: the channel shows its device.
  bool Live() const { return active && videoInput != nullptr; }
};

}  // namespace ovix::demo
