// The rules of the video device dialog without its widgets: the format list
// of the chosen device, the normalisation of the working config against it,
// what each drop-down list holds and selects, the read-back from the
// selections, the information text and the OK check. The dialog mirrors the
// four lists into its drop-downs and reports the user's choices back here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "video_device_catalog.h"

namespace ovix::demo {

// One capture format of the current device, as the dialog offers it.
struct VideoFormat {
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t format = 0;
  bool operator==(const VideoFormat&) const = default;
};

// One drop-down list: the items' texts and data, and the selected item
// (-1 for none).
struct ChoiceItem {
  std::string text;
  int32_t data = 0;
  bool operator==(const ChoiceItem&) const = default;
};

struct ChoiceList {
  std::vector<ChoiceItem> items;
  int selected = -1;
  // The selected item's data, or -1 when nothing is selected.
  int32_t SelectedData() const;
  // Selects the first item whose data equals `data`, else the first item.
  void SelectData(int32_t data);
};

// The config used when the channel has none: device 0, 1280 x 720, 30 fps,
// RGB32, colour space 0, range 0, 4 buffers.
OvixVideoInputConfig DefaultVideoInputConfig();

// "YUY2", "NV12", "RGB24", "RGB32", "MJPG", else "UNKNOWN".
const char* VideoFormatName(int32_t format);

// Key of a size in the resolution list: (width << 16) XOR height.
int32_t ResolutionKey(int32_t width, int32_t height);

// The uncompressed formats among the capabilities, without repeats; a rate
// that is not positive counts as 30. No uncompressed format at all gives the
// single format 1280 x 720, 30 fps, RGB32.
std::vector<VideoFormat> BuildFormatList(const std::vector<OvixVideoCapability>& capabilities);

// Moves the config onto a format of the list, keeping as much of it as the
// list allows; a changed device (or an incomplete config) takes the first
// format and clears `deviceChanged`. An empty list changes nothing.
void NormaliseConfig(OvixVideoInputConfig& config, bool& deviceChanged,
                     const std::vector<VideoFormat>& formats);

ChoiceList FillDevices(const std::vector<VideoDeviceEntry>& devices, int32_t device);
ChoiceList FillResolutions(const std::vector<VideoFormat>& formats, const OvixVideoInputConfig& config);
ChoiceList FillFrameRates(const std::vector<VideoFormat>& formats, int32_t resolutionKey, int32_t fps);
ChoiceList FillFormats(const std::vector<VideoFormat>& formats, int32_t resolutionKey, int32_t fps,
                       int32_t format);

// The text of the information field.
std::string InformationText(const OvixVideoInputConfig& config, std::size_t formatCount);

class VideoDeviceModel {
 public:
  // `config` null means the default config.
  VideoDeviceModel(VideoDeviceCatalog& catalog, const OvixVideoInputConfig* config);

  // Everything the window shows when it opens.
  void Initialise();

  // The user picked an item (only user choices land here).
  void SelectDevice(int item);
  void SelectResolution(int item);
  void SelectFrameRate(int item);
  void SelectFormat(int item);

  // The OK rule: true stores the selections as the accepted config; false
  // means the dialog stays and says the configuration is invalid.
  bool Accept();

  const ChoiceList& Devices() const { return devices_; }
  const ChoiceList& Resolutions() const { return resolutions_; }
  const ChoiceList& FrameRates() const { return frameRates_; }
  const ChoiceList& Formats() const { return formats_; }
  const std::string& Information() const { return information_; }
  const std::vector<VideoFormat>& FormatList() const { return formatList_; }
  const OvixVideoInputConfig& Config() const { return config_; }
  bool DeviceChanged() const { return deviceChanged_; }
  bool Accepted() const { return accepted_; }
  // The device of the selected item, -1 for none.
  int SelectedDevice() const { return devices_.SelectedData(); }

 private:
  void LoadFormats();
  void FillFromResolutions();
  void FillFromFrameRates();
  void FillFromFormats();
  void ReadBack();
  void Inform();

  VideoDeviceCatalog& catalog_;
  OvixVideoInputConfig config_{};
  bool deviceChanged_ = false;
  bool accepted_ = false;
  std::vector<VideoFormat> formatList_;
  ChoiceList devices_;
  ChoiceList resolutions_;
  ChoiceList frameRates_;
  ChoiceList formats_;
  std::string information_;
};

}  // namespace ovix::demo
