// The demo's client of the library: one channel per preview pane, each with
// its port graph (video input, optional crop, overlay port, renderer on the
// pane window), the owners of shared capture devices, overlays, crop,
// snapshots, recording, audio input and one shared audio monitor.
//
// All calls come from the window's thread. Message boxes, save dialogs,
// repaints and debugger lines go through the host, which outlives the manager.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "demo_channel.h"
#include "demo_clock.h"
#include "demo_host.h"
#include "ovixcapture.h"

namespace ovix::demo {

// Where the manager reads the local time and the current directory from;
// tests fix both so the names it builds can be checked.
struct OvixDemoEnvironment {
  const OvixDemoClock* clock = nullptr;            // null: the machine's local time
  std::function<std::string()> currentDirectory;   // empty: the process's current directory
};

class OvixDemoChannelManager {
 public:
  explicit OvixDemoChannelManager(OvixDemoHost& host, OvixDemoEnvironment environment = {});
  // Runs Shutdown, so no port outlives the manager.
  ~OvixDemoChannelManager();
  OvixDemoChannelManager(const OvixDemoChannelManager&) = delete;
  OvixDemoChannelManager& operator=(const OvixDemoChannelManager&) = delete;

  // OVIX_Init once; its result (0 on success).
  int Init();
  bool Initialised() const { return initialised_; }

  // Closes every channel and makes one channel per pane window (null: a
  // renderer without a window). The current channel becomes 0, or -1.
  void Setup(const std::vector<void*>& paneWindows);
  void SetCurrent(int index);
  int Current() const { return current_; }
  int ChannelCount() const { return static_cast<int>(channels_.size()); }
  // The channel's record, null for an index out of range.
  const OvixDemoChannel* Channel(int index) const;
  // The channel that owns capture device `device`, or -1.
  int OwnerOf(int device) const;

  // Shows the device on the channel with this configuration. Re-selecting
  // the running configuration only repaints. Channels sharing the device
  // with their owner are closed first and reopened after it.
  bool OpenVideo(int index, const OvixVideoInputConfig& config);
  // Ends the channel: monitor, audio input and video graph.
  void RemoveChannel(int index);
  // Removes the channel; channels that shared its device are rebuilt.
  void RemoveWithDependents(int index);
  // Removes every channel, the last first.
  void CloseAll();

  // Starts the channel's audio input on capture endpoint `device`
  // (48000 Hz, 2 channels, 16 bits), replacing one it had.
  bool StartAudio(int index, int device);
  // Plays the channel's audio on the default speaker through the shared monitor.
  bool MonitorOn(int index);
  void MonitorOff(int index);

  // Overlays of a live channel; items survive rebuilds of the channel.
  bool AddOverlay(int index, const OvixOsdItem& item);
  bool AddDateTime(int index);
  void RemoveLastOverlay(int index);
  void ClearOverlays(int index);
  // Puts the current local time into every date/time overlay shown (timer tick).
  void RefreshDateTime();

  // Crop of a live channel: rebuilds its graph with or without the crop port.
  bool SetCrop(int index, const OvixCropRect& rect);
  bool RemoveCrop(int index);

  // Asks for the snapshot folder and file type; true on OK.
  bool SnapshotSettings(int index);
  // Saves what the channel's renderer shows as <folder>/chN_YYYYMMDD_hhmmss.bmp|jpg.
  bool Snapshot(int index);

  // Asks for an MP4 path and records the channel's overlaid picture (and
  // its audio input) there.
  bool StartRecording(int index);
  void StopRecording(int index);
  // Encoded-data callbacks for recordings started from now on.
  void SetVideoCallbackOn(bool on) { videoCallbackOn_ = on; }
  void SetAudioCallbackOn(bool on) { audioCallbackOn_ = on; }
  bool VideoCallbackOn() const { return videoCallbackOn_; }
  bool AudioCallbackOn() const { return audioCallbackOn_; }

  // Closes everything, destroys the monitor and shuts the library down when
  // this manager initialised it.
  void Shutdown();

  // The shared audio monitor (null while no channel is monitored).
  OvixPortHandle MonitorMux() const { return monitorMux_; }
  OvixPortHandle MonitorRender() const { return monitorRender_; }
  int MonitorCount() const { return monitorCount_; }

 private:
  // What a rebuild carries over from the closed graph to the new one.
  struct Settings {
    OvixVideoInputConfig video{};
    bool osdTouched = false;
    bool cropEnabled = false;
    OvixCropRect crop{};
    std::vector<int> osdIds;
    std::vector<OvixOsdItem> osdItems;
    bool dateTimeShown = false;
    int dateTimeId = 10000;
  };
  struct Dependent {
    int index = 0;
    Settings settings;
  };

  OvixDemoChannel* At(int index);
  OvixDemoChannel* LiveAt(int index);
  bool IsOwner(int index) const;
  std::vector<Dependent> CloseDependents(int index);
  void ReopenDependents(const std::vector<Dependent>& dependents);
  bool Rebuild(int index, bool reopenDependents);
  bool FailRebuild(int index, const std::vector<Dependent>& dependents, const char* message);
  void Close(int index);
  void RefreshOwners();
  void DestroyRecorder(OvixDemoChannel& channel);
  void DestroyMonitor();
  void Show(const char* text, OvixDemoMessageIcon icon);
  OvixDemoLocalTime Now() const;
  std::string CurrentDirectory() const;

  template <typename From, typename To>
  static void CopyKept(const From& from, To& to);
  static Settings SettingsOf(const OvixDemoChannel& channel);
  static void Restore(OvixDemoChannel& channel, const Settings& settings);

  OvixDemoHost& host_;
  OvixDemoSystemClock systemClock_;
  OvixDemoEnvironment environment_;

  std::vector<OvixDemoChannel> channels_;
  std::map<int, int> owners_;  // device index -> channel index
  int current_ = 0;
  bool initialised_ = false;
  bool videoCallbackOn_ = false;
  bool audioCallbackOn_ = false;
  OvixPortHandle monitorMux_ = nullptr;
  OvixPortHandle monitorRender_ = nullptr;
  int monitorCount_ = 0;
};

}  // namespace ovix::demo
