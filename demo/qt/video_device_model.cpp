/*
 * Turns the selected device's capabilities into a list of uncompressed formats, moves the working
 * config onto that list, and builds the four drop-down lists from it, from the top down. Each list
 * is filtered by the lists above it: frame rates by the selected size, and formats by the selected
 * size and rate. A fill selects the item the working config names, then fills the list below it.
 * ReadBack copies the selections into the working config, and Inform updates the information text
 * from it. A device choice reloads the formats and normalises the config again, while a lower
 * choice refills only the lists below it; Accept rebuilds the config from the four selections.
 */
#include "video_device_model.h"

#include <algorithm>
#include <cstdio>

namespace ovix::demo {

namespace {

// Output longer than 511 characters is cut by snprintf, but the text always ends with a
// terminator.
std::string Format(const char* pattern, auto... args) {
  char text[512];
  std::snprintf(text, sizeof(text), pattern, args...);
  return text;
}

bool Contains(const ChoiceList& list, int32_t data) {
  return std::any_of(list.items.begin(), list.items.end(),
                     [&](const ChoiceItem& item) { return item.data == data; });
}

}  // namespace

int32_t ChoiceList::SelectedData() const {
  // Any index outside the items, including the -1 of an empty list, gives -1.
  if (selected < 0 || selected >= static_cast<int>(items.size())) {
    return -1;
  }
  return items[static_cast<std::size_t>(selected)].data;
}

void ChoiceList::SelectData(int32_t data) {
  // If no item matches, the first item is selected; for example, items {30, 60} with
  // SelectData(25) selects 30. An empty list stays at -1.
  selected = items.empty() ? -1 : 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].data == data) {
      selected = static_cast<int>(i);
      return;
    }
  }
}

OvixVideoInputConfig DefaultVideoInputConfig() {
  return OvixVideoInputConfig{0, 1280, 720, 30, OVIX_FORMAT_RGB32, 0, 0, 4};
}

const char* VideoFormatName(int32_t format) {
  switch (format) {
    case OVIX_FORMAT_YUY2:
      return "YUY2";
    case OVIX_FORMAT_NV12:
      return "NV12";
    case OVIX_FORMAT_RGB24:
      return "RGB24";
    case OVIX_FORMAT_RGB32:
      return "RGB32";
    case OVIX_FORMAT_MJPG:
      return "MJPG";
    default:
      return "UNKNOWN";
  }
}

// Example: 1280 x 720 gives 1280 << 16 = 83886080, XOR 720 = 83886800. Since the height fits in
// the low 16 bits, ReadBack and Accept get both values back with >> 16 and & 0xFFFF.
int32_t ResolutionKey(int32_t width, int32_t height) {
  return static_cast<int32_t>((static_cast<uint32_t>(width) << 16) ^ static_cast<uint32_t>(height));
}

std::vector<VideoFormat> BuildFormatList(const std::vector<OvixVideoCapability>& capabilities) {
  std::vector<VideoFormat> formats;
  for (const OvixVideoCapability& cap : capabilities) {
    // The dialog offers only what a preview can take uncompressed.
    if (cap.format < OVIX_FORMAT_YUY2 || cap.format > OVIX_FORMAT_RGB32) {
      continue;
    }
    // The rate is replaced before the duplicate check, so a 0 fps entry and a 30 fps entry with
    // the same size and format become one item.
    const VideoFormat entry{cap.width, cap.height, cap.fps > 0 ? cap.fps : 30, cap.format};
    if (std::find(formats.begin(), formats.end(), entry) == formats.end()) {
      formats.push_back(entry);
    }
  }
  if (formats.empty()) {
    formats.push_back({1280, 720, 30, OVIX_FORMAT_RGB32});
  }
  return formats;
}

void NormaliseConfig(OvixVideoInputConfig& config, bool& deviceChanged,
                     const std::vector<VideoFormat>& formats) {
  if (formats.empty()) {
    return;
  }
  auto take = [&config](const VideoFormat& f) {
    config.width = f.width;
    config.height = f.height;
    config.fps = f.fps;
    config.format = f.format;
  };
  // A device change or an incomplete config takes the first format whole. Clearing the flag means
  // later calls keep whatever they can.
  if (deviceChanged || config.width <= 0 || config.height <= 0 || config.fps <= 0 || config.format == 0) {
    take(formats.front());
    deviceChanged = false;
    return;
  }
  const VideoFormat wanted{config.width, config.height, config.fps, config.format};
  // Fallback order: the exact entry, then the same size and rate, then the same size, then the
  // first format. Example: a config of 1280x720 at 60 fps in NV12, against a list holding only
  // 1280x720 at 30 fps in YUY2, ends up as 1280x720 at 30 fps in YUY2.
  if (std::find(formats.begin(), formats.end(), wanted) != formats.end()) {
    return;
  }
  const auto sameSizeRate = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& f) {
    return f.width == wanted.width && f.height == wanted.height && f.fps == wanted.fps;
  });
  if (sameSizeRate != formats.end()) {
    config.format = sameSizeRate->format;
    return;
  }
  const auto sameSize = std::find_if(formats.begin(), formats.end(), [&](const VideoFormat& f) {
    return f.width == wanted.width && f.height == wanted.height;
  });
  if (sameSize != formats.end()) {
    config.fps = sameSize->fps;
    config.format = sameSize->format;
    return;
  }
  take(formats.front());
}

ChoiceList FillDevices(const std::vector<VideoDeviceEntry>& devices, int32_t device) {
  ChoiceList list;
  for (const VideoDeviceEntry& entry : devices) {
    list.items.push_back({Format("%d: %s", entry.index, entry.name.c_str()), entry.index});
  }
  list.SelectData(device);
  return list;
}

ChoiceList FillResolutions(const std::vector<VideoFormat>& formats, const OvixVideoInputConfig& config) {
  ChoiceList list;
  for (const VideoFormat& f : formats) {
    const int32_t key = ResolutionKey(f.width, f.height);
    if (!Contains(list, key)) {
      list.items.push_back({Format("%d x %d", f.width, f.height), key});
    }
  }
  list.SelectData(ResolutionKey(config.width, config.height));
  return list;
}

ChoiceList FillFrameRates(const std::vector<VideoFormat>& formats, int32_t resolutionKey, int32_t fps) {
  ChoiceList list;
  for (const VideoFormat& f : formats) {
    if (ResolutionKey(f.width, f.height) == resolutionKey && !Contains(list, f.fps)) {
      list.items.push_back({Format("%d", f.fps), f.fps});
    }
  }
  if (list.items.empty()) {
    list.items.push_back({"30", 30});
  }
  list.SelectData(fps);
  return list;
}

ChoiceList FillFormats(const std::vector<VideoFormat>& formats, int32_t resolutionKey, int32_t fps,
                       int32_t format) {
  ChoiceList list;
  for (const VideoFormat& f : formats) {
    if (ResolutionKey(f.width, f.height) == resolutionKey && f.fps == fps && !Contains(list, f.format)) {
      list.items.push_back({VideoFormatName(f.format), f.format});
    }
  }
  if (list.items.empty()) {
    list.items.push_back({"RGB32", OVIX_FORMAT_RGB32});
  }
  list.SelectData(format);
  return list;
}

std::string InformationText(const OvixVideoInputConfig& config, std::size_t formatCount) {
  return Format(
      "Current Resolution : %d x %d\r\nCurrent FPS        : %d\r\nCurrent Format     : %s\r\n"
      "Capabilities       : %d",
      config.width, config.height, config.fps, VideoFormatName(config.format), static_cast<int>(formatCount));
}

VideoDeviceModel::VideoDeviceModel(VideoDeviceCatalog& catalog, const OvixVideoInputConfig* config)
    : catalog_(catalog), config_(config != nullptr ? *config : DefaultVideoInputConfig()) {
  // If the config passed in is incomplete, the flag is set so the first normalisation takes the
  // device's first format.
  deviceChanged_ = config_.width <= 0 || config_.height <= 0 || config_.fps <= 0 || config_.format == 0;
}

void VideoDeviceModel::Initialise() {
  devices_ = FillDevices(catalog_.Devices(), config_.deviceIndex);
  ReadBack();  // a device that is gone falls back to the first one listed
  // The formats are loaded after ReadBack, so they come from the device actually selected, not
  // from the index in the config.
  LoadFormats();
  NormaliseConfig(config_, deviceChanged_, formatList_);
  FillFromResolutions();
}

namespace {

// Marks a user's choice in a list; false for an item the list does not hold.
bool Choose(ChoiceList& list, int item) {
  // An out-of-range index, such as -1, is ignored, so it leaves both the selection and the config
  // unchanged.
  if (item < 0 || item >= static_cast<int>(list.items.size())) {
    return false;
  }
  list.selected = item;
  return true;
}

}  // namespace

void VideoDeviceModel::SelectDevice(int item) {
  if (!Choose(devices_, item)) {
    return;
  }
  config_.deviceIndex = devices_.SelectedData();
  // The flag makes NormaliseConfig take the new device's first format, instead of keeping a size
  // the old device offered.
  deviceChanged_ = true;
  LoadFormats();
  NormaliseConfig(config_, deviceChanged_, formatList_);
  FillFromResolutions();
}

void VideoDeviceModel::SelectResolution(int item) {
  if (Choose(resolutions_, item)) {
    // The new size is copied into the config, while its rate and format are kept. The refill
    // selects them again if the new size offers them; otherwise it selects the first item.
    ReadBack();
    FillFromFrameRates();
  }
}

void VideoDeviceModel::SelectFrameRate(int item) {
  if (Choose(frameRates_, item)) {
    ReadBack();
    FillFromFormats();
  }
}

void VideoDeviceModel::SelectFormat(int item) {
  if (Choose(formats_, item)) {
    Inform();  // reads the choice back
  }
}

bool VideoDeviceModel::Accept() {
  const int32_t device = devices_.SelectedData();
  const int32_t size = resolutions_.SelectedData();
  const int32_t fps = frameRates_.SelectedData();
  const int32_t format = formats_.SelectedData();
  // The size is checked through its index, because its data is a key and not a count that must be
  // positive.
  if (device < 0 || resolutions_.selected < 0 || fps <= 0 || format <= 0) {
    return false;
  }
  // Colour space 0, range 0 and 4 buffers are written as in the default config, replacing whatever
  // the working config held.
  config_ = OvixVideoInputConfig{device, size >> 16, size & 0xFFFF, fps, format, 0, 0, 4};
  accepted_ = true;
  return true;
}

void VideoDeviceModel::LoadFormats() {
  formatList_ = BuildFormatList(catalog_.Capabilities(config_.deviceIndex));
}

// Each fill selects what the working copy names, so the lists below it are
// filled from the working copy rather than from stale selections; the copy
// is read back once every list is filled.
void VideoDeviceModel::FillFromResolutions() {
  resolutions_ = FillResolutions(formatList_, config_);
  FillFromFrameRates();
}

void VideoDeviceModel::FillFromFrameRates() {
  // The list is filtered by the selected resolution key, which may be the first item when the
  // config's size is not listed.
  frameRates_ = FillFrameRates(formatList_, resolutions_.SelectedData(), config_.fps);
  FillFromFormats();
}

void VideoDeviceModel::FillFromFormats() {
  formats_ =
      FillFormats(formatList_, resolutions_.SelectedData(), frameRates_.SelectedData(), config_.format);
  Inform();
}

void VideoDeviceModel::ReadBack() {
  // A selection of -1 leaves that field of the config as it was. A fallback item, such as "30" or
  // RGB32, is copied like any other.
  if (devices_.selected >= 0 && devices_.SelectedData() >= 0) {
    config_.deviceIndex = devices_.SelectedData();
  }
  if (resolutions_.selected >= 0) {
    const int32_t key = resolutions_.SelectedData();
    config_.width = key >> 16;
    config_.height = key & 0xFFFF;
  }
  if (frameRates_.SelectedData() > 0) {
    config_.fps = frameRates_.SelectedData();
  }
  if (formats_.SelectedData() > 0) {
    config_.format = formats_.SelectedData();
  }
}

void VideoDeviceModel::Inform() {
  ReadBack();
  // The count shown is the number of distinct uncompressed entries, which is at least 1 once
  // formats are loaded.
  information_ = InformationText(config_, formatList_.size());
}

}  // namespace ovix::demo
