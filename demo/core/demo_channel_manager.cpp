/*
 * Keeps the demo's channels, one per preview pane, and builds each live channel's video graph as
 * input, then an optional crop, then the overlay port, whose output 1 feeds the render. Because
 * Close clears a channel's overlays and crop, Rebuild saves them with SettingsOf first and puts
 * them back with Restore. owners_ maps a device index to the channel that opened it first. When an
 * owner is rebuilt, the other live channels on that device are closed beforehand and reopened
 * afterwards. Audio inputs feed one shared monitor mux and render, which are created for the first
 * monitored channel and torn down after the last. Recorders hang off the same ports as the render.
 */
#include "demo_channel_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "demo_command_defaults.h"
#include "demo_messages.h"
#include "demo_names.h"
#include "recorder_callbacks.h"
#include "utf16_text.h"

namespace ovix::demo {

namespace {

// The preview needs no frames of its own; a callback is set so the
// channel's ports carry it as their user value.
void IgnoreFrame(const OvixVideoFrame*, void*) {}

// All eight fields must match; OpenVideo then treats the request as no change and only repaints
// the pane.
bool SameConfig(const OvixVideoInputConfig& a, const OvixVideoInputConfig& b) {
  return a.deviceIndex == b.deviceIndex && a.width == b.width && a.height == b.height && a.fps == b.fps &&
         a.format == b.format && a.colorSpace == b.colorSpace && a.range == b.range && a.buffers == b.buffers;
}

// An item with a non-empty image path counts as an image even when its kind says text, so such an
// item is added as an image.
bool IsImageItem(const OvixOsdItem& item) { return item.kind == OVIX_OSD_IMAGE || item.imagePath[0] != 0; }

// The picture size after the crop: each side of an enabled crop with a
// positive size, else that of the capture configuration.
void PictureSize(const OvixDemoChannel& channel, int32_t& width, int32_t& height) {
  // Each side is chosen on its own. With the crop enabled at w=640, h=0 over a 1920x1080 capture,
  // the result is 640x1080.
  width = channel.cropEnabled && channel.crop.w > 0 ? channel.crop.w : channel.video.width;
  height = channel.cropEnabled && channel.crop.h > 0 ? channel.crop.h : channel.video.height;
}

// Clears the handle so that later null checks, and a second call, see the port as gone.
void DestroyPort(OvixPortHandle& port) {
  if (!port) return;
  OVIX_DestroyPort(port);
  port = nullptr;
}

// The port is stopped before it is destroyed.
void StopAndDestroyPort(OvixPortHandle& port) {
  if (!port) return;
  OVIX_Stop(port);
  DestroyPort(port);
}

// The cast to unsigned char keeps tolower defined for bytes above 127 in UTF-8 text.
std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// Opens nothing. Init starts the library and Setup makes the channels.
OvixDemoChannelManager::OvixDemoChannelManager(OvixDemoHost& host, OvixDemoEnvironment environment)
    : host_(host), environment_(std::move(environment)) {}

// Shutdown here closes every port and ends the library if Init had succeeded.
OvixDemoChannelManager::~OvixDemoChannelManager() { Shutdown(); }

// After a success, further calls return OVIX_OK without starting the library again. After a
// failure initialised_ stays false, so a later call tries again.
int OvixDemoChannelManager::Init() {
  if (initialised_) return OVIX_OK;
  const int result = OVIX_Init();
  initialised_ = result == OVIX_OK;
  return result;
}

// Removes every existing channel's ports first, then makes one idle channel per pane, with index
// equal to its position and snapshots going to the current directory as BMP.
void OvixDemoChannelManager::Setup(const std::vector<void*>& paneWindows) {
  CloseAll();
  channels_.clear();
  const std::string folder = CurrentDirectory();
  for (size_t k = 0; k < paneWindows.size(); ++k) {
    OvixDemoChannel channel;
    channel.index = static_cast<int>(k);
    channel.pane = paneWindows[k];
    channel.snapshotFolder = folder;
    channel.snapshotFormat = kSnapshotBmp;
    channels_.push_back(std::move(channel));
  }
  // With no panes there is no current channel.
  current_ = channels_.empty() ? -1 : 0;
}

// An index out of range leaves the current channel unchanged.
void OvixDemoChannelManager::SetCurrent(int index) {
  if (index < 0 || index >= ChannelCount()) return;
  current_ = index;
}

// Bounds-checked: returns null outside [0, ChannelCount()). The pointer stays valid until
// channels_ is cleared by Setup or Shutdown.
const OvixDemoChannel* OvixDemoChannelManager::Channel(int index) const {
  if (index < 0 || index >= ChannelCount()) return nullptr;
  return &channels_[static_cast<size_t>(index)];
}

// Same bounds check as Channel, for changing the channel.
OvixDemoChannel* OvixDemoChannelManager::At(int index) {
  if (index < 0 || index >= ChannelCount()) return nullptr;
  return &channels_[static_cast<size_t>(index)];
}

// Returns null also for a channel that exists but does not run.
OvixDemoChannel* OvixDemoChannelManager::LiveAt(int index) {
  OvixDemoChannel* channel = At(index);
  return channel && channel->Live() ? channel : nullptr;
}

// A stale record, whose channel has stopped or moved to another device, is reported as no owner.
int OvixDemoChannelManager::OwnerOf(int device) const {
  const auto it = owners_.find(device);
  if (it == owners_.end()) return -1;
  const OvixDemoChannel* channel = Channel(it->second);
  // A record counts only while its channel runs on that device.
  if (!channel || !channel->Live() || channel->video.deviceIndex != device) return -1;
  return it->second;
}

// True only for the live channel that owners_ names for its own device.
bool OvixDemoChannelManager::IsOwner(int index) const {
  const OvixDemoChannel* channel = Channel(index);
  return channel && channel->Live() && OwnerOf(channel->video.deviceIndex) == index;
}

// Rebuilt from scratch: for each device the lowest-indexed live channel wins, and negative device
// indices are skipped. For example, with channels 0 and 2 both live on device 1, the owner is 0.
void OvixDemoChannelManager::RefreshOwners() {
  owners_.clear();
  for (const OvixDemoChannel& channel : channels_)
    if (channel.Live() && channel.video.deviceIndex >= 0 && !owners_.count(channel.video.deviceIndex))
      owners_[channel.video.deviceIndex] = channel.index;
}

// The fields a rebuild carries over, copied either way between a channel
// and its kept settings.
template <typename From, typename To>
void OvixDemoChannelManager::CopyKept(const From& from, To& to) {
  // These are the fields Close resets, apart from video, which Close keeps. Audio, monitor and
  // recording state are not carried.
  to.video = from.video;
  to.osdTouched = from.osdTouched;
  to.cropEnabled = from.cropEnabled;
  to.crop = from.crop;
  to.osdIds = from.osdIds;
  to.osdItems = from.osdItems;
  to.dateTimeShown = from.dateTimeShown;
  to.dateTimeId = from.dateTimeId;
}

// A snapshot of the kept fields that stays valid after Close clears them on the channel.
OvixDemoChannelManager::Settings OvixDemoChannelManager::SettingsOf(const OvixDemoChannel& channel) {
  Settings s;
  CopyKept(channel, s);
  return s;
}

// Writes the kept fields back over the channel.
void OvixDemoChannelManager::Restore(OvixDemoChannel& channel, const Settings& s) { CopyKept(s, channel); }

// The other live channels on the owner's device are closed so that the
// owner opens the device first; they keep their audio input, monitor,
// overlays and crop, which come back when they are reopened.
std::vector<OvixDemoChannelManager::Dependent> OvixDemoChannelManager::CloseDependents(int index) {
  // The dependents are collected before any is closed, because Close makes a channel no longer
  // Live and would change the scan. Owners are recomputed after each close.
  std::vector<Dependent> dependents;
  // The index must be valid, since it is not bounds-checked here.
  const int device = channels_[static_cast<size_t>(index)].video.deviceIndex;
  for (const OvixDemoChannel& other : channels_)
    if (other.index != index && other.Live() && other.video.deviceIndex == device)
      dependents.push_back(Dependent{other.index, SettingsOf(other)});
  for (const Dependent& dependent : dependents) {
    Close(dependent.index);
    RefreshOwners();
  }
  return dependents;
}

// Indices that no longer exist are skipped. Each dependent is rebuilt with reopenDependents false,
// so it does not in turn close others on the same device.
void OvixDemoChannelManager::ReopenDependents(const std::vector<Dependent>& dependents) {
  for (const Dependent& dependent : dependents) {
    OvixDemoChannel* channel = At(dependent.index);
    if (!channel) continue;
    Restore(*channel, dependent.settings);
    Rebuild(dependent.index, false);
  }
}

// Returns false only for a bad index. An unchanged live configuration just repaints.
bool OvixDemoChannelManager::OpenVideo(int index, const OvixVideoInputConfig& config) {
  OvixDemoChannel* channel = At(index);
  if (!channel) return false;
  if (channel->Live() && SameConfig(channel->video, config)) {
    host_.InvalidatePane(index);
    return true;
  }
  // The new configuration is stored before the rebuild, and Close keeps video, so a failed start
  // leaves it on the channel.
  channel->video = config;
  return Rebuild(index, true);
}

bool OvixDemoChannelManager::Rebuild(int index, bool reopenDependents) {
  // A reference into channels_, which is not bounds-checked; the index must be valid.
  OvixDemoChannel& ch = channels_[static_cast<size_t>(index)];
  std::vector<Dependent> dependents;
  // Only the owner of the device closes the other channels on it, so that it is the one to open
  // the device first.
  if (reopenDependents && IsOwner(index)) dependents = CloseDependents(index);

  // Saved before Close, which clears the overlays and crop, then restored so the new graph is
  // built with them.
  const Settings kept = SettingsOf(ch);
  Close(index);
  Restore(ch, kept);

  // Ports left unmade are caught below; FailRebuild's Close destroys whichever ones were made.
  ch.videoInput = OVIX_CreateVideoInput();
  ch.render = OVIX_CreateVideoRender(ch.pane);
  if (ch.cropEnabled) ch.cropPort = OVIX_CreateVideoCrop();
  ch.osd = OVIX_CreateVideoOsd();
  if (!ch.videoInput || !ch.render || (ch.cropEnabled && !ch.cropPort) || !ch.osd)
    return FailRebuild(index, dependents, kMsgCreateVideoPortsFailed);

  // A configuration the input refuses would leave it on its defaults (device
  // 0): that is a failed start, not a preview of something else.
  bool ok = OVIX_SetVideoInputConfig(ch.videoInput, &ch.video) == OVIX_OK;
  OvixVideoRenderConfig target{};
  // The render is sized to the picture after the crop, not to the capture size.
  PictureSize(ch, target.width, target.height);
  target.format = ch.video.format;
  ok = ok && OVIX_SetVideoRenderConfig(ch.render, &target) == OVIX_OK;

  // The user value points into channels_ and holds while the vector is not resized.
  OVIX_SetVideoFrameCallback(ch.videoInput, IgnoreFrame, &ch);
  OVIX_SetVideoFrameCallback(ch.render, IgnoreFrame, &ch);

  // The overlay port takes its frames from the crop port when there is one, else straight from the
  // input.
  OvixPortHandle upstream = ch.videoInput;
  if (ok && ch.cropPort) {
    OVIX_SetVideoCropRect(ch.cropPort, &ch.crop);
    OVIX_EnableVideoCrop(ch.cropPort, 1);
    ok = OVIX_Connect(ch.videoInput, ch.cropPort) == OVIX_OK;
    upstream = ch.cropPort;
  }
  // The saved overlay items are re-added in their original order; a failure here does not fail the
  // rebuild.
  for (const OvixOsdItem& item : ch.osdItems) {
    if (IsImageItem(item))
      OVIX_AddVideoOsdImage(ch.osd, &item);
    else
      OVIX_AddVideoOsdText(ch.osd, &item);
  }
  ok = ok && OVIX_Connect(upstream, ch.osd) == OVIX_OK;
  // Output 1 of the overlay port feeds the render. StartRecording connects the recorder to the
  // same output.
  ok = ok && OVIX_ConnectVideoOsdOutput(ch.osd, 1, ch.render) == OVIX_OK;
  // Only the input is started; the ports downstream receive from it.
  ok = ok && OVIX_Start(ch.videoInput) == OVIX_OK;
  if (!ok) return FailRebuild(index, dependents, kMsgStartPreviewFailed);

  ch.active = true;
  host_.InvalidatePane(index);
  // The channel claims its device when no live channel holds it. The dependents reopened next then
  // find this channel as their owner.
  if (OwnerOf(ch.video.deviceIndex) < 0) owners_[ch.video.deviceIndex] = index;
  ReopenDependents(dependents);
  RefreshOwners();
  return true;
}

// A failed build is closed completely, and the channels closed for it are reopened anyway so that
// they are not left dark. The user is then shown the error.
bool OvixDemoChannelManager::FailRebuild(int index, const std::vector<Dependent>& dependents, const char* message) {
  Close(index);
  ReopenDependents(dependents);
  RefreshOwners();
  Show(message, OvixDemoMessageIcon::Error);
  return false;
}

// The recorder goes first because it is connected to the graph's ports. Frame callbacks are
// cleared before the input stops. The audio input and the monitor are kept.
void OvixDemoChannelManager::Close(int index) {
  OvixDemoChannel& ch = channels_[static_cast<size_t>(index)];
  StopRecording(index);
  if (ch.videoInput) {
    OVIX_SetVideoFrameCallback(ch.videoInput, nullptr, nullptr);
    if (ch.render) OVIX_SetVideoFrameCallback(ch.render, nullptr, nullptr);
    StopAndDestroyPort(ch.videoInput);
  }
  // Each port that was made goes, also when a failed build made only some.
  DestroyPort(ch.osd);
  DestroyPort(ch.cropPort);
  DestroyPort(ch.render);
  // These resets are why Rebuild saves and restores the kept fields around Close.
  ch.active = false;
  ch.osdTouched = false;
  ch.cropEnabled = false;
  ch.recording = false;
  ch.dateTimeShown = false;
  ch.osdIds.clear();
  ch.osdItems.clear();
  ch.crop = OvixCropRect{};
  host_.InvalidatePane(index);
}

// Unlike Close, this also drops the audio input. Monitoring is switched off first because
// MonitorOff disconnects that input from the mux.
void OvixDemoChannelManager::RemoveChannel(int index) {
  OvixDemoChannel* channel = At(index);
  if (!channel) return;
  MonitorOff(index);
  StopAndDestroyPort(channel->audioInput);
  Close(index);
  RefreshOwners();
}

// The channel stays in channels_; only its ports go. The channels it closed as owner are reopened,
// and the lowest remaining index then becomes owner.
void OvixDemoChannelManager::RemoveWithDependents(int index) {
  if (!At(index)) return;
  std::vector<Dependent> dependents;
  if (IsOwner(index)) dependents = CloseDependents(index);
  RemoveChannel(index);
  ReopenDependents(dependents);
  RefreshOwners();
}

// Removing in reverse index order leaves every channel without ports, so the owner map is cleared.
void OvixDemoChannelManager::CloseAll() {
  for (int i = ChannelCount() - 1; i >= 0; --i) RemoveChannel(i);
  owners_.clear();
}

// An existing input is unmonitored and destroyed first. The new input starts unmonitored.
bool OvixDemoChannelManager::StartAudio(int index, int device) {
  OvixDemoChannel* channel = At(index);
  if (!channel) return false;
  if (channel->audioInput) {
    MonitorOff(index);
    StopAndDestroyPort(channel->audioInput);
  }
  OvixPortHandle input = OVIX_CreateAudioInput();
  if (!input) return false;
  // A refused endpoint would leave the input on endpoint 0.
  const bool ok = OVIX_SetAudioInputDevice(input, device) == OVIX_OK &&
                  OVIX_SetAudioInputPCM(input, 48000, 2, 16) == OVIX_OK && OVIX_Start(input) == OVIX_OK;
  if (!ok) {
    DestroyPort(input);
    Show(kMsgStartAudioFailed, OvixDemoMessageIcon::Error);
    return false;
  }
  channel->audioInput = input;
  return true;
}

// The shared mux and render are made on first use. The render is kept only if it connected to the
// mux and started.
bool OvixDemoChannelManager::MonitorOn(int index) {
  OvixDemoChannel* channel = At(index);
  if (!channel) return false;
  if (!channel->audioInput) {
    Show(kMsgSelectAudioFirst, OvixDemoMessageIcon::Information);
    return false;
  }
  if (!monitorMux_) monitorMux_ = OVIX_CreateAudioMux();
  if (monitorMux_ && !monitorRender_) {
    OvixPortHandle render = OVIX_CreateAudioRender();
    if (render) {
      OVIX_SetAudioRenderDefaultDevice(render);
      if (OVIX_Connect(monitorMux_, render) == OVIX_OK && OVIX_Start(render) == OVIX_OK)
        monitorRender_ = render;
      else
        StopAndDestroyPort(render);
    }
  }
  if (!monitorMux_ || !monitorRender_) {
    // Nothing half-made stays behind while no channel is monitored.
    if (monitorCount_ == 0) DestroyMonitor();
    return false;
  }
  // A channel that is already monitored is neither connected nor counted a second time.
  if (channel->monitored) return true;
  if (OVIX_Connect(channel->audioInput, monitorMux_) != OVIX_OK) {
    if (monitorCount_ == 0) DestroyMonitor();
    return false;
  }
  channel->monitored = true;
  ++monitorCount_;
  return true;
}

// monitorCount_ counts the monitored channels; the last one to leave tears the monitor down.
void OvixDemoChannelManager::MonitorOff(int index) {
  OvixDemoChannel* channel = At(index);
  if (!channel || !channel->monitored) return;
  if (channel->audioInput && monitorMux_) OVIX_Disconnect(channel->audioInput, monitorMux_);
  channel->monitored = false;
  if (monitorCount_ > 0) --monitorCount_;
  if (monitorCount_ == 0) DestroyMonitor();
}

// Render is stopped and destroyed before the mux it was connected from.
void OvixDemoChannelManager::DestroyMonitor() {
  StopAndDestroyPort(monitorRender_);
  DestroyPort(monitorMux_);
}

// An id of 0 or less becomes the count of ids plus 3000, so the third item added this way gets
// 3002. The item is always made visible, and its kind is set to match how it is added.
bool OvixDemoChannelManager::AddOverlay(int index, const OvixOsdItem& item) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch || !ch->osd) {
    Show(kMsgVideoBeforeOsd, OvixDemoMessageIcon::Information);
    return false;
  }
  ch->osdTouched = true;
  OvixOsdItem added = item;
  if (added.id <= 0) added.id = static_cast<int>(ch->osdIds.size()) + 3000;
  added.visible = 1;
  const bool image = IsImageItem(added);
  added.kind = image ? OVIX_OSD_IMAGE : OVIX_OSD_TEXT;
  const int result = image ? OVIX_AddVideoOsdImage(ch->osd, &added) : OVIX_AddVideoOsdText(ch->osd, &added);
  // On failure the lists are unchanged, but osdTouched stays set.
  if (result != OVIX_OK) return false;
  ch->osdIds.push_back(added.id);
  ch->osdItems.push_back(added);
  return true;
}

// The date/time item takes id index + 9000, so channel 2 gets 9002. When it is already shown, only
// the text of every channel is refreshed.
bool OvixDemoChannelManager::AddDateTime(int index) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch || !ch->osd) return false;
  ch->osdTouched = true;
  if (ch->dateTimeShown) {
    RefreshDateTime();
    return true;
  }
  ch->dateTimeShown = true;
  ch->dateTimeId = index + 9000;
  const OvixOsdItem item = DateTimeOverlayItem(ch->dateTimeId, DateTimeText(Now()));
  if (OVIX_AddVideoOsdText(ch->osd, &item) != OVIX_OK) {
    ch->dateTimeShown = false;
    return false;
  }
  // Its id is not recorded twice, so RemoveLastOverlay removes it once.
  if (std::find(ch->osdIds.begin(), ch->osdIds.end(), item.id) == ch->osdIds.end()) ch->osdIds.push_back(item.id);
  ch->osdItems.push_back(item);
  RefreshDateTime();
  return true;
}

// All channels get the same text, taken from a single reading of the clock.
void OvixDemoChannelManager::RefreshDateTime() {
  OvixWChar text[OVIX_OSD_TEXT_SIZE];
  ToUtf16(DateTimeText(Now()), text, OVIX_OSD_TEXT_SIZE);
  for (const OvixDemoChannel& ch : channels_)
    if (ch.dateTimeShown && ch.osd) OVIX_UpdateVideoOsdText(ch.osd, ch.dateTimeId, text);
}

// Removes the most recent id and the first stored item with that id. Removing the date/time id
// also ends its refresh.
void OvixDemoChannelManager::RemoveLastOverlay(int index) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch || !ch->osd) return;
  ch->osdTouched = true;
  if (ch->osdIds.empty()) return;
  const int id = ch->osdIds.back();
  OVIX_RemoveVideoOsdItem(ch->osd, id);
  ch->osdIds.pop_back();
  const auto item =
      std::find_if(ch->osdItems.begin(), ch->osdItems.end(), [id](const OvixOsdItem& i) { return i.id == id; });
  if (item != ch->osdItems.end()) ch->osdItems.erase(item);
  if (id == ch->dateTimeId) ch->dateTimeShown = false;
}

// The list of overlays is emptied, which also stops the date/time refresh.
void OvixDemoChannelManager::ClearOverlays(int index) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch || !ch->osd) return;
  ch->osdTouched = true;
  OVIX_ClearVideoOsd(ch->osd);
  ch->osdIds.clear();
  ch->osdItems.clear();
  ch->dateTimeShown = false;
}

// The crop port exists only while the crop is enabled, so the graph is rebuilt. Only a live
// channel accepts this.
bool OvixDemoChannelManager::SetCrop(int index, const OvixCropRect& rect) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch) return false;
  ch->crop = rect;
  ch->cropEnabled = true;
  return Rebuild(index, true);
}

// The rebuild leaves out the crop port. The rectangle is kept but not used.
bool OvixDemoChannelManager::RemoveCrop(int index) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch) return false;
  ch->cropEnabled = false;
  return Rebuild(index, true);
}

// Only the folder and the format are kept from the chosen path, not the file name. For example,
// "/tmp/a.JPEG" gives folder "/tmp" and the JPEG format.
bool OvixDemoChannelManager::SnapshotSettings(int index) {
  OvixDemoChannel* ch = At(index);
  if (!ch) return false;
  OvixDemoSaveFileRequest request;
  request.initialName = "snapshot.bmp";
  request.filters = {{"Bitmap (*.bmp)", "*.bmp"}, {"JPEG (*.jpg)", "*.jpg"}};
  request.defaultExtension = "bmp";
  std::string path;
  if (!host_.AskSaveFilePath(request, path)) return false;
  const std::filesystem::path chosen(path);
  ch->snapshotFolder = chosen.has_parent_path() ? chosen.parent_path().string() : CurrentDirectory();
  const std::string extension = Lowercase(chosen.extension().string());
  ch->snapshotFormat = extension == ".jpg" || extension == ".jpeg" ? kSnapshotJpeg : kSnapshotBmp;
  return true;
}

// Works on any channel that has a render. The file name is made from the folder, the channel index
// and the current time.
bool OvixDemoChannelManager::Snapshot(int index) {
  OvixDemoChannel* ch = At(index);
  if (!ch || !ch->render) return false;
  const std::string path = SnapshotPath(ch->snapshotFolder, index, Now(), ch->snapshotFormat == kSnapshotJpeg);
  OvixWChar wide[OVIX_PATH_SIZE];
  // A path that does not fit the UTF-16 buffer fails just as a failed save does.
  if (!ToUtf16(path, wide, OVIX_PATH_SIZE) ||
      OVIX_SaveVideoRenderSnapshot(ch->render, wide, ch->snapshotFormat) != OVIX_OK) {
    Show(kMsgSnapshotFailed, OvixDemoMessageIcon::Error);
    return false;
  }
  return true;
}

// A channel that is already recording returns true without asking for a file.
bool OvixDemoChannelManager::StartRecording(int index) {
  OvixDemoChannel* ch = LiveAt(index);
  if (!ch) {
    Show(kMsgVideoBeforeRecording, OvixDemoMessageIcon::Information);
    return false;
  }
  if (ch->recording) return true;
  OvixDemoSaveFileRequest request;
  request.initialName = "record.mp4";
  request.filters = {{"MP4 Files (*.mp4)", "*.mp4"}};
  request.defaultExtension = "mp4";
  std::string path;
  if (!host_.AskSaveFilePath(request, path)) return false;

  // The handle is stored at once, so that DestroyRecorder cleans it up on every failure below.
  ch->recorder = OVIX_CreateRecorder(nullptr);
  OvixRecorderConfig config{};
  // A path cut to fit the record would write another file.
  bool ok = ch->recorder && ToUtf16(path, config.filePath, OVIX_PATH_SIZE);
  config.reserved1 = 1;
  config.reserved2 = 1;
  PictureSize(*ch, config.width, config.height);
  // A frame rate below 1 is recorded as 30 frames in; output is fixed at 60 fps and 8,000,000
  // bit/s.
  config.inputFps = ch->video.fps < 1 ? 30 : ch->video.fps;
  config.recordFps = 60;
  config.bitrate = 8000000;
  config.audio = ch->audioInput ? 1 : 0;
  ok = ok && OVIX_SetRecorderConfig(ch->recorder, &config) == OVIX_OK;
  if (ok) {
    // The channel owns the callback context, and its raw pointer is the user value.
    // DestroyRecorder releases it only after the recorder is gone.
    ch->recorderCallbacks = std::make_shared<OvixDemoRecorderCallbackContext>(OvixDemoRecorderCallbackContext{&host_, index});
    if (videoCallbackOn_)
      OVIX_SetRecorderVideoCallback(ch->recorder, RecorderVideoCallback, ch->recorderCallbacks.get());
    if (audioCallbackOn_)
      OVIX_SetRecorderAudioCallback(ch->recorder, RecorderAudioCallback, ch->recorderCallbacks.get());
    // Fed from the overlay output, as the render is, so that the overlays are recorded. Without an
    // overlay port the recorder is fed from the crop port or the input.
    if (ch->osd)
      ok = OVIX_ConnectVideoOsdOutput(ch->osd, 1, ch->recorder) == OVIX_OK;
    else
      ok = OVIX_Connect(ch->cropPort ? ch->cropPort : ch->videoInput, ch->recorder) == OVIX_OK;
    if (ok && ch->audioInput) ok = OVIX_Connect(ch->audioInput, ch->recorder) == OVIX_OK;
    ok = ok && OVIX_Start(ch->recorder) == OVIX_OK;
  }
  if (!ok) {
    DestroyRecorder(*ch);
    Show(kMsgStartRecorderFailed, OvixDemoMessageIcon::Error);
    return false;
  }
  ch->recording = true;
  ch->recordPath = path;
  return true;
}

// A channel without a recorder is left as it is.
void OvixDemoChannelManager::StopRecording(int index) {
  OvixDemoChannel* ch = At(index);
  if (!ch || !ch->recorder) return;
  DestroyRecorder(*ch);
}

// The recorder is disconnected from every port that may feed it before it is stopped.
void OvixDemoChannelManager::DestroyRecorder(OvixDemoChannel& ch) {
  if (ch.recorder) {
    if (ch.osd) OVIX_Disconnect(ch.osd, ch.recorder);
    if (ch.cropPort) OVIX_Disconnect(ch.cropPort, ch.recorder);
    if (ch.videoInput) OVIX_Disconnect(ch.videoInput, ch.recorder);
    if (ch.audioInput) OVIX_Disconnect(ch.audioInput, ch.recorder);
    // Lets a frame already handed to the recorder reach its queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    StopAndDestroyPort(ch.recorder);
  }
  // The callbacks' user value goes only after the recorder that calls them.
  ch.recorderCallbacks.reset();
  ch.recording = false;
}

// A second call, such as from the destructor, finds nothing to close and skips OVIX_Shutdown.
void OvixDemoChannelManager::Shutdown() {
  CloseAll();
  DestroyMonitor();
  monitorCount_ = 0;
  channels_.clear();
  current_ = -1;
  if (initialised_) OVIX_Shutdown();
  initialised_ = false;
}

// Every message carries the demo's caption.
void OvixDemoChannelManager::Show(const char* text, OvixDemoMessageIcon icon) {
  host_.ShowMessage(text, kDemoMessageCaption, icon);
}

// An injected clock, when one is given, takes the place of the system clock.
OvixDemoLocalTime OvixDemoChannelManager::Now() const {
  return environment_.clock ? environment_.clock->Now() : systemClock_.Now();
}

// An injected directory function comes first. Otherwise the working directory is used, and "."
// when it cannot be read.
std::string OvixDemoChannelManager::CurrentDirectory() const {
  if (environment_.currentDirectory) return environment_.currentDirectory();
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return error ? std::string(".") : cwd.string();
}

}  // namespace ovix::demo
