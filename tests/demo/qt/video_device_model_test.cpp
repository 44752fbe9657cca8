// The video device dialog's rules without widgets: the format list, the
// normalisation of a config against it, the list fills, the read-back and
// the information text, and the OK check.
#include "video_device_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_video_catalog.h"

namespace ovix::demo {
namespace {

using test::Cap;
using test::FakeVideoCatalog;

// Collects the display texts of a choice list in order.
std::vector<std::string> Texts(const ChoiceList& list) {
  std::vector<std::string> texts;
  for (const ChoiceItem& item : list.items) {
    texts.push_back(item.text);
  }
  return texts;
}

// Builds a config with the fixed extras 0, 0 and 4 that Accept stores.
OvixVideoInputConfig Config(int device, int w, int h, int fps, int format) {
  return {device, w, h, fps, format, 0, 0, 4};
}

// The capability list given, and the format list expected from it.
struct FormatListCase {
  const char* name;
  std::vector<OvixVideoCapability> caps;
  std::vector<VideoFormat> expected;
};

class FormatListTest : public ::testing::TestWithParam<FormatListCase> {};

// BuildFormatList keeps only YUY2, NV12, RGB24 and RGB32; MJPG, H264, 0 and 7 are dropped. Exact
// repeats are removed, keeping first order. A rate of 0 becomes 30 before the repeat check, so 320
// x 240 at 0 and at 30 merge. If nothing remains, one 1280 x 720 at 30 RGB32 entry is returned.
TEST_P(FormatListTest, KeepsUncompressedFormatsOnce) {
  EXPECT_EQ(BuildFormatList(GetParam().caps), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, FormatListTest,
    ::testing::Values(
        FormatListCase{"MjpgAndH264Only",
                       {Cap(1920, 1080, 30, OVIX_FORMAT_MJPG), Cap(1280, 720, 60, OVIX_FORMAT_H264)},
                       {{1280, 720, 30, OVIX_FORMAT_RGB32}}},
        FormatListCase{"NoCapabilities", {}, {{1280, 720, 30, OVIX_FORMAT_RGB32}}},
        FormatListCase{"RepeatsDropped",
                       {Cap(640, 480, 30, OVIX_FORMAT_YUY2), Cap(640, 480, 30, OVIX_FORMAT_YUY2),
                        Cap(640, 480, 30, OVIX_FORMAT_NV12)},
                       {{640, 480, 30, OVIX_FORMAT_YUY2}, {640, 480, 30, OVIX_FORMAT_NV12}}},
        FormatListCase{"RateWithoutValueIs30",
                       {Cap(320, 240, 0, OVIX_FORMAT_RGB24), Cap(320, 240, 30, OVIX_FORMAT_RGB24)},
                       {{320, 240, 30, OVIX_FORMAT_RGB24}}},
        FormatListCase{"CompressedAndUnknownSkipped",
                       {Cap(1920, 1080, 30, OVIX_FORMAT_MJPG), Cap(800, 600, 25, 0), Cap(800, 600, 25, 7),
                        Cap(640, 360, 25, OVIX_FORMAT_RGB32)},
                       {{640, 360, 25, OVIX_FORMAT_RGB32}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats of the desk camera in list order: 640x480@30 YUY2, 640x480@15
// YUY2, 1280x720@30 NV12, 1280x720@30 RGB32, 1280x720@60 YUY2.
std::vector<VideoFormat> DeskFormats() {
  // Built through BuildFormatList from the fake catalog's first camera.
  return BuildFormatList(test::TwoCameras().Capabilities(0));
}

// A starting config and flag, and the config expected after NormaliseConfig.
struct NormaliseCase {
  const char* name;
  OvixVideoInputConfig config;
  bool deviceChanged;
  OvixVideoInputConfig expected;
};

class NormaliseTest : public ::testing::TestWithParam<NormaliseCase> {};

// NormaliseConfig rewrites size, rate and format, leaves deviceIndex alone and always clears the
// flag here.
TEST_P(NormaliseTest, MovesConfigOntoAnOfferedFormat) {
  OvixVideoInputConfig config = GetParam().config;
  bool deviceChanged = GetParam().deviceChanged;
  NormaliseConfig(config, deviceChanged, DeskFormats());
  const OvixVideoInputConfig& e = GetParam().expected;
  EXPECT_EQ(config.width, e.width);
  EXPECT_EQ(config.height, e.height);
  EXPECT_EQ(config.fps, e.fps);
  EXPECT_EQ(config.format, e.format);
  EXPECT_EQ(config.deviceIndex, e.deviceIndex);
  EXPECT_FALSE(deviceChanged);
}

// Precedence as traced in these cases: a device change or a zero width, rate or format takes the
// first format. An exact match is kept. A known size and rate with a foreign format takes that
// pair's first format. A known size with an unoffered rate takes the size's first rate and format.
// An unknown size takes the first format.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormaliseTest,
    ::testing::Values(
        // Even an offered format gives way to the first one on a device change.
        NormaliseCase{"DeviceChangedTakesFirst", Config(0, 1280, 720, 60, OVIX_FORMAT_YUY2), true,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)},
        NormaliseCase{"NoWidthTakesFirst", Config(0, 0, 720, 30, OVIX_FORMAT_NV12), false,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)},
        NormaliseCase{"NoRateTakesFirst", Config(0, 1280, 720, 0, OVIX_FORMAT_NV12), false,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)},
        NormaliseCase{"NoFormatTakesFirst", Config(0, 1280, 720, 30, 0), false,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)},
        NormaliseCase{"ExactFormatKept", Config(0, 1280, 720, 30, OVIX_FORMAT_RGB32), false,
                      Config(0, 1280, 720, 30, OVIX_FORMAT_RGB32)},
        NormaliseCase{"SameSizeAndRateTakesThatFormat", Config(0, 1280, 720, 30, OVIX_FORMAT_YUY2), false,
                      Config(0, 1280, 720, 30, OVIX_FORMAT_NV12)},
        // The size's first format (30 NV12) would lose the rate.
        NormaliseCase{"SameSizeAndSecondRateKeepsTheRate", Config(0, 1280, 720, 60, OVIX_FORMAT_RGB32), false,
                      Config(0, 1280, 720, 60, OVIX_FORMAT_YUY2)},
        NormaliseCase{"SameSizeTakesRateAndFormat", Config(0, 1280, 720, 25, OVIX_FORMAT_RGB24), false,
                      Config(0, 1280, 720, 30, OVIX_FORMAT_NV12)},
        NormaliseCase{"SameSizeSecondRate", Config(0, 640, 480, 10, OVIX_FORMAT_NV12), false,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)},
        NormaliseCase{"NothingAlikeTakesFirst", Config(0, 1920, 1080, 30, OVIX_FORMAT_YUY2), false,
                      Config(0, 640, 480, 30, OVIX_FORMAT_YUY2)}),
    [](const auto& info) { return std::string(info.param.name); });

// With no formats nothing is normalised: the zero config stays, and the device-change flag stays
// set.
TEST(Normalise, EmptyListChangesNothing) {
  OvixVideoInputConfig config = Config(2, 0, 0, 0, 0);
  bool deviceChanged = true;
  NormaliseConfig(config, deviceChanged, {});
  EXPECT_EQ(config.width, 0);
  EXPECT_TRUE(deviceChanged);
}

// Resolutions are the distinct sizes in list order, with the config's size selected. Rates are
// those of the chosen size, and formats those of the chosen size and rate. Each format item
// carries its format code as value, for example NV12 2 and RGB32 4.
TEST(Fills, ResolutionsRatesAndFormatsOfTheChosenSize) {
  const std::vector<VideoFormat> formats = DeskFormats();
  const ChoiceList sizes = FillResolutions(formats, Config(0, 1280, 720, 60, OVIX_FORMAT_YUY2));
  EXPECT_EQ(sizes.items,
            (std::vector<ChoiceItem>{{"640 x 480", (640 << 16) ^ 480}, {"1280 x 720", (1280 << 16) ^ 720}}));
  EXPECT_EQ(sizes.selected, 1);

  const ChoiceList rates = FillFrameRates(formats, ResolutionKey(1280, 720), 60);
  EXPECT_EQ(rates.items, (std::vector<ChoiceItem>{{"30", 30}, {"60", 60}}));
  EXPECT_EQ(rates.selected, 1);

  const ChoiceList kinds = FillFormats(formats, ResolutionKey(1280, 720), 30, OVIX_FORMAT_RGB32);
  EXPECT_EQ(kinds.items, (std::vector<ChoiceItem>{{"NV12", 2}, {"RGB32", 4}}));
  EXPECT_EQ(kinds.selected, 1);
}

// When nothing matches, each list falls back to a single item, selected: rate "30", or format
// RGB32. 800 x 600 has no rates, and 640 x 480 has no format at 60.
TEST(Fills, FallbackItemsWhenNothingMatches) {
  const std::vector<VideoFormat> formats = DeskFormats();
  const ChoiceList rates = FillFrameRates(formats, ResolutionKey(800, 600), 25);
  EXPECT_EQ(rates.items, (std::vector<ChoiceItem>{{"30", 30}}));
  EXPECT_EQ(rates.selected, 0);
  const ChoiceList kinds = FillFormats(formats, ResolutionKey(640, 480), 60, OVIX_FORMAT_YUY2);
  EXPECT_EQ(kinds.items, (std::vector<ChoiceItem>{{"RGB32", 4}}));
  EXPECT_EQ(kinds.selected, 0);
}

// A device index missing from the list selects entry 0; an empty list selects -1.
TEST(Fills, DevicesNamedByIndexAndAbsentDeviceSelectsTheFirst) {
  const std::vector<VideoDeviceEntry> devices{{0, "Desk Camera"},
                                              {1,
                                               "Kamera \xC3\xBC"
                                               "ber USB"}};
  const ChoiceList present = FillDevices(devices, 1);
  EXPECT_EQ(Texts(present), (std::vector<std::string>{"0: Desk Camera",
                                                      "1: Kamera \xC3\xBC"
                                                      "ber USB"}));
  EXPECT_EQ(present.selected, 1);
  EXPECT_EQ(FillDevices(devices, 7).selected, 0);
  EXPECT_EQ(FillDevices({}, 0).selected, -1);
}

// Codes 1 to 5 have names; 6 and 0 both read UNKNOWN.
TEST(FormatNames, EachPixelFormat) {
  const std::vector<std::pair<int, std::string>> cases{
      {1, "YUY2"}, {2, "NV12"}, {3, "RGB24"}, {4, "RGB32"}, {5, "MJPG"}, {6, "UNKNOWN"}, {0, "UNKNOWN"}};
  for (const auto& [format, name] : cases) {
    EXPECT_EQ(VideoFormatName(format), name) << format;
  }
}

// Labels are padded to one width so the colons line up; lines are joined by \r\n, and the last
// line has no ending.
TEST(Information, FourAlignedLines) {
  EXPECT_EQ(InformationText(Config(0, 1280, 720, 30, OVIX_FORMAT_NV12), 5),
            "Current Resolution : 1280 x 720\r\nCurrent FPS        : 30\r\nCurrent Format     : NV12\r\n"
            "Capabilities       : 5");
}

// The dialog's rules as the window opens on a config, over the two cameras.
class ModelTest : public ::testing::Test {
 protected:
  // Each call builds a new model in place of the old one and initialises it. A reference from an
  // earlier call then refers to the new model.
  VideoDeviceModel& Open(const OvixVideoInputConfig* config) {
    model_.emplace(catalog_, config);
    model_->Initialise();
    return *model_;
  }
  FakeVideoCatalog catalog_ = test::TwoCameras();
  std::optional<VideoDeviceModel> model_;
};

// The exact config is kept. At 1280 x 720 the rates are 30 and 60, so 30 is entry 0; at 30, RGB32
// follows NV12 and is entry 1.
TEST_F(ModelTest, OpensOnTheConfigsDeviceAndFormat) {
  const OvixVideoInputConfig config = Config(0, 1280, 720, 30, OVIX_FORMAT_RGB32);
  VideoDeviceModel& model = Open(&config);
  EXPECT_EQ(model.Devices().selected, 0);
  EXPECT_EQ(Texts(model.Resolutions()), (std::vector<std::string>{"640 x 480", "1280 x 720"}));
  EXPECT_EQ(model.Resolutions().selected, 1);
  EXPECT_EQ(Texts(model.FrameRates()), (std::vector<std::string>{"30", "60"}));
  EXPECT_EQ(model.FrameRates().selected, 0);
  EXPECT_EQ(Texts(model.Formats()), (std::vector<std::string>{"NV12", "RGB32"}));
  EXPECT_EQ(model.Formats().selected, 1);
  EXPECT_EQ(model.Information(),
            "Current Resolution : 1280 x 720\r\nCurrent FPS        : 30\r\nCurrent Format     : RGB32\r\n"
            "Capabilities       : 5");
}

// Before Initialise the flag is already clear, because the default config has every field set.
TEST_F(ModelTest, WithoutConfigOpensOnTheDefaultNormalised) {
  VideoDeviceModel model(catalog_, nullptr);
  EXPECT_FALSE(model.DeviceChanged());  // the default config is complete
  model.Initialise();
  // 1280 x 720 @ 30 RGB32 is offered by the desk camera and kept.
  EXPECT_EQ(model.Config().width, 1280);
  EXPECT_EQ(model.Config().fps, 30);
  EXPECT_EQ(model.Config().format, OVIX_FORMAT_RGB32);
}

// A zero rate sets the flag in the constructor. Initialise moves to the first format, 640 x 480,
// and clears the flag. The 31 characters are the 21-character label, the 9-character size and the
// \r.
TEST_F(ModelTest, IncompleteConfigStartsFromTheFirstFormat) {
  const OvixVideoInputConfig config = Config(0, 1280, 720, 0, OVIX_FORMAT_RGB32);
  VideoDeviceModel model(catalog_, &config);
  EXPECT_TRUE(model.DeviceChanged());
  model.Initialise();
  EXPECT_FALSE(model.DeviceChanged());
  EXPECT_EQ(model.Information().substr(0, 31), "Current Resolution : 640 x 480\r");
}

// Switching devices takes the new device's first format. The rates for 640 x 480 appear in list
// order, so 30 comes before 15.
TEST_F(ModelTest, ChangingTheDeviceJumpsToItsFirstFormat) {
  const OvixVideoInputConfig config = Config(1, 1280, 720, 30, OVIX_FORMAT_RGB32);
  VideoDeviceModel& model = Open(&config);
  ASSERT_EQ(model.Devices().selected, 1);
  model.SelectDevice(0);
  EXPECT_EQ(model.Config().deviceIndex, 0);
  EXPECT_EQ(model.Resolutions().selected, 0);
  EXPECT_EQ(model.FrameRates().selected, 0);
  EXPECT_EQ(Texts(model.FrameRates()), (std::vector<std::string>{"30", "15"}));
  EXPECT_EQ(Texts(model.Formats()), (std::vector<std::string>{"YUY2"}));
  EXPECT_EQ(model.Config().width, 640);
  EXPECT_FALSE(model.DeviceChanged());
}

// The second camera offers only compressed formats, so its lists hold the single RGB32 fallback,
// and its capability count reads 1.
TEST_F(ModelTest, CompressedOnlyDeviceOffersOneRgb32Format) {
  VideoDeviceModel& model = Open(nullptr);
  model.SelectDevice(1);
  EXPECT_EQ(Texts(model.Resolutions()), (std::vector<std::string>{"1280 x 720"}));
  EXPECT_EQ(Texts(model.FrameRates()), (std::vector<std::string>{"30"}));
  EXPECT_EQ(Texts(model.Formats()), (std::vector<std::string>{"RGB32"}));
  EXPECT_EQ(model.Information(),
            "Current Resolution : 1280 x 720\r\nCurrent FPS        : 30\r\nCurrent Format     : RGB32\r\n"
            "Capabilities       : 1");
}

// 15 is not offered at 1280 x 720, so the first rate, 30, and its first format, NV12, are taken.
// Picking 60 leaves only YUY2. The FPS line begins after the 33 characters of the first line and
// its \r\n.
TEST_F(ModelTest, NewSizeKeepsTheRateWhenOfferedElseTakesTheFirst) {
  const OvixVideoInputConfig config = Config(0, 640, 480, 15, OVIX_FORMAT_YUY2);
  VideoDeviceModel& model = Open(&config);
  ASSERT_EQ(model.FrameRates().selected, 1);
  model.SelectResolution(1);  // 1280 x 720 has no 15
  EXPECT_EQ(Texts(model.FrameRates()), (std::vector<std::string>{"30", "60"}));
  EXPECT_EQ(model.FrameRates().selected, 0);
  EXPECT_EQ(Texts(model.Formats()), (std::vector<std::string>{"NV12", "RGB32"}));
  EXPECT_EQ(model.Config().width, 1280);
  EXPECT_EQ(model.Config().fps, 30);
  EXPECT_EQ(model.Config().format, OVIX_FORMAT_NV12);

  model.SelectFrameRate(1);
  EXPECT_EQ(Texts(model.Formats()), (std::vector<std::string>{"YUY2"}));
  EXPECT_EQ(model.Config().fps, 60);
  EXPECT_EQ(model.Config().format, OVIX_FORMAT_YUY2);
  EXPECT_EQ(model.Information().find("Current FPS        : 60\r\nCurrent Format     : YUY2"), 33u);
}

// Choosing a format updates both the config and the information text.
TEST_F(ModelTest, FormatChoiceIsReadBack) {
  const OvixVideoInputConfig config = Config(0, 1280, 720, 30, OVIX_FORMAT_NV12);
  VideoDeviceModel& model = Open(&config);
  model.SelectFormat(1);
  EXPECT_EQ(model.Config().format, OVIX_FORMAT_RGB32);
  EXPECT_NE(model.Information().find("Current Format     : RGB32"), std::string::npos);
}

// Accept copies the selections but replaces the extras 2, 1 and 9 with 0, 0 and 4.
TEST_F(ModelTest, AcceptStoresTheSelectionsWithFixedExtras) {
  const OvixVideoInputConfig config{0, 1280, 720, 60, OVIX_FORMAT_YUY2, 2, 1, 9};
  VideoDeviceModel& model = Open(&config);
  ASSERT_TRUE(model.Accept());
  EXPECT_TRUE(model.Accepted());
  const OvixVideoInputConfig& out = model.Config();
  EXPECT_EQ(out.deviceIndex, 0);
  EXPECT_EQ(out.width, 1280);
  EXPECT_EQ(out.height, 720);
  EXPECT_EQ(out.fps, 60);
  EXPECT_EQ(out.format, OVIX_FORMAT_YUY2);
  EXPECT_EQ(out.colorSpace, 0);
  EXPECT_EQ(out.range, 0);
  EXPECT_EQ(out.buffers, 4);
}

// With no devices the selection is -1, and Accept fails without marking the model accepted.
TEST(Model, AcceptRefusedWithoutADevice) {
  FakeVideoCatalog catalog({});
  VideoDeviceModel model(catalog, nullptr);
  model.Initialise();
  EXPECT_EQ(model.Devices().selected, -1);
  EXPECT_FALSE(model.Accept());
  EXPECT_FALSE(model.Accepted());
}

// Device 6 is not listed, so the first listed device is selected and written into the config. 640
// x 480 at 15 YUY2 exists on that device, so the rate is kept.
TEST_F(ModelTest, AbsentDeviceFallsBackToTheFirstListed) {
  const OvixVideoInputConfig config = Config(6, 640, 480, 15, OVIX_FORMAT_YUY2);
  VideoDeviceModel& model = Open(&config);
  EXPECT_EQ(model.Devices().selected, 0);
  EXPECT_EQ(model.Config().deviceIndex, 0);
  EXPECT_EQ(model.Config().fps, 15);
}

}  // namespace
}  // namespace ovix::demo
