// Listing V4L2 nodes and reading what a node offers: which nodes count as
// cameras, the media types of its formats, every frame-size and
// frame-interval kind, and its property pages.
#include <gtest/gtest.h>

#include <cerrno>

#include "ovixcapture.h"
#include "platform/capture/linux/v4l2_capabilities.h"
#include "platform/capture/linux/v4l2_pixel_formats.h"
#include "support/log_capture.h"
#include "v4l2_test_support.h"

namespace ovix::test {
namespace {

namespace st = platform::subtype;
using platform::FormatKind;
using platform::MediaType;
using platform::StreamCaps;

// Each case feeds one V4L2 fourcc at 640x480 and checks the subtype, the sign of the height and
// the format block. The packed RGB fourccs come back with height -480, which marks top-down rows.
// Only H264 gets the VideoInfo2 block.
TEST(V4l2PixelFormats, MapToTheLibrarysTypesWithTopDownRgb) {
  struct Case {
    uint32_t pixelFormat;
    uint32_t subtype;
    int32_t height;
    FormatKind kind;
  };
  const Case cases[] = {
      {V4L2_PIX_FMT_YUYV, st::kYUY2, 480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_NV12, st::kNV12, 480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_BGR24, st::kRGB24, -480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_BGR32, st::kRGB32, -480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_XBGR32, st::kRGB32, -480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_ABGR32, st::kRGB32, -480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_MJPEG, st::kMJPG, 480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_JPEG, st::kMJPG, 480, FormatKind::VideoInfo},
      {V4L2_PIX_FMT_H264, st::kH264, 480, FormatKind::VideoInfo2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixelFormat);
    // 333'333 is the frame time in 100 ns units, one thirtieth of a second, and avgTimePerFrame
    // must carry it through unchanged.
    const MediaType mt = platform::v4l2::TypeFromV4l2(c.pixelFormat, 640, 480, 333'333);
    EXPECT_EQ(mt.subtype, c.subtype);
    EXPECT_EQ(mt.width, 640);
    EXPECT_EQ(mt.height, c.height);
    EXPECT_EQ(mt.formatType, c.kind);
    EXPECT_TRUE(mt.HasReadableVideoBlock());
    EXPECT_EQ(mt.avgTimePerFrame, 333'333);
  }
  // A fourcc with no subtype of its own maps to kNull. The capabilities test below shows that such
  // a format is left out of the list.
  EXPECT_EQ(platform::v4l2::SubtypeFromPixelFormat(V4L2_PIX_FMT_YUV420), st::kNull);
  EXPECT_EQ(platform::v4l2::SubtypeFromPixelFormat(V4L2_PIX_FMT_RGB24), st::kNull);  // R,G,B: not RGB24's order
}

// Sizes come out in ascending order, with the minimum first and the maximum last. A common size
// between them is kept only where both its width and its height land on the step grid counted from
// the minimum.
TEST(V4l2RepresentativeSizes, CommonSizesOnTheStepsPlusTheBounds) {
  using platform::v4l2::FrameSize;
  struct Case {
    uint32_t minW, maxW, stepW, minH, maxH, stepH;
    std::vector<FrameSize> expected;
  };
  // Tracing the second case: 320 = 48 + 17 * 16 and 240 = 32 + 13 * 16 lie on the grid, but 1080 =
  // 32 + 65.5 * 16 does not, so 4096x2304 closes the list as the maximum. A zero step with equal
  // bounds gives the one size, and a zero minimum gives no sizes.
  const Case cases[] = {
      {160, 1920, 1, 120, 1080, 1, {{160, 120}, {320, 240}, {640, 480}, {1280, 720}, {1920, 1080}}},
      {48, 4096, 16, 32, 2304, 16, {{48, 32}, {320, 240}, {640, 480}, {1280, 720}, {4096, 2304}}},  // 1080 off-step
      {320, 640, 320, 240, 480, 240, {{320, 240}, {640, 480}}},
      {352, 352, 0, 288, 288, 0, {{352, 288}}},
      {0, 640, 1, 0, 480, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxW);
    EXPECT_EQ(platform::v4l2::RepresentativeSizes(c.minW, c.maxW, c.stepW, c.minH, c.maxH, c.stepH), c.expected);
  }
}

// Eight nodes go in and two come out. Only single-plane video capture with streaming is kept, and
// every other node leaves one log line, either an open failure or a skip.
TEST_F(V4l2Fixture, ListsCaptureNodesOnlyAndLogsTheOnesLeftOut) {
  ASSERT_EQ(OVIX_EnableLog(1), 0);
  FakeNode camera = CaptureNode("/dev/video0");
  camera.card = "USB Camera";
  FakeNode meta = CaptureNode("/dev/video1");
  // This node does metadata capture with no video capture.
  meta.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  FakeNode output = CaptureNode("/dev/video2");
  output.deviceCaps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
  FakeNode m2m = CaptureNode("/dev/video3");
  m2m.deviceCaps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
  FakeNode locked = CaptureNode("/dev/video4");
  locked.openErrno = EACCES;
  FakeNode readOnly = CaptureNode("/dev/video5");
  // This node has single-plane capture but offers read-write instead of streaming, and it is
  // skipped like the others.
  readOnly.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  FakeNode mplane = CaptureNode("/dev/video6");
  mplane.deviceCaps = V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
  FakeNode second = CaptureNode("/dev/video10");
  // With an empty card name the node is still listed, and only its bus info identifies it.
  second.card = "";
  second.busInfo = "platform:vivid-000";
  for (const FakeNode& n : {camera, meta, output, m2m, locked, readOnly, mplane, second}) io_->AddNode(n);

  auto list = List();
  ASSERT_EQ(list.size(), 2u);
  std::string name, id;
  EXPECT_EQ(list[0]->ReadFriendlyName(name), S_OK);
  EXPECT_EQ(name, "USB Camera");
  EXPECT_EQ(list[0]->GetDisplayName(id), S_OK);
  // A display id is "v4l2:", then the bus info, then the node path; the scripted node's default
  // bus info gives the USB part.
  EXPECT_EQ(id, "v4l2:usb-0000:00:14.0-1:/dev/video0");
  EXPECT_EQ(list[1]->ReadFriendlyName(name), S_FALSE);  // listed as "Unknown Device"
  EXPECT_EQ(list[1]->GetDisplayName(id), S_OK);
  EXPECT_EQ(id, "v4l2:platform:vivid-000:/dev/video10");
  // Enumeration opens each node to query it, and it must close every descriptor before it returns.
  EXPECT_EQ(io_->OpenFds(), 0);

  // winerr carries the errno value, 13 for EACCES. A node that cannot be opened gets this line
  // only, with no skip line.
  EXPECT_EQ(CountLogLines("V4L2 open failed device=/dev/video4 winerr=13"), 1);
  // The trailing space stops "/dev/video1" from also matching a line for "/dev/video10".
  for (const char* skipped : {"/dev/video1", "/dev/video2", "/dev/video3", "/dev/video5", "/dev/video6"})
    EXPECT_EQ(CountLogLines(std::string("V4L2 node skipped device=") + skipped + " "), 1) << skipped;
}

// A scripted failure given without a count fails a single call. So the first bind returns the
// ENOENT result and no filter, and the second bind opens the node normally. Both binds use the
// listing made before the failure.
TEST_F(V4l2Fixture, ANodeGoneBeforeItIsBoundFailsTheBindAlone) {
  io_->AddNode(CaptureNode("/dev/video0"));
  auto list = List();
  ASSERT_EQ(list.size(), 1u);
  io_->Fail("open", ENOENT);
  std::shared_ptr<platform::Filter> f;
  EXPECT_EQ(list[0]->BindToFilter(f), HrFromErrno(ENOENT));
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(list[0]->BindToFilter(f), S_OK);
  f.reset();
  EXPECT_EQ(io_->OpenFds(), 0);
}

// When the directory cannot be read, the errno becomes the result and no enumerator is handed
// back, not even an empty one.
TEST_F(V4l2Fixture, AFailingDirectoryListingListsNothing) {
  io_->AddNode(CaptureNode("/dev/video0"));
  io_->Fail("opendir", EACCES);
  std::unique_ptr<platform::CaptureDeviceEnumerator> e;
  EXPECT_EQ(provider_.EnumerateVideoDevices(e), HrFromErrno(EACCES));
  EXPECT_EQ(e, nullptr);
}

// Holds one capability as flat values, so a whole list can be compared with == and gtest can print
// it on a mismatch, with the subtype in hex.
struct Cap {
  uint32_t subtype;
  int32_t width, height;
  int64_t frameTime, minInterval, maxInterval;
  bool operator==(const Cap&) const = default;
};
void PrintTo(const Cap& c, std::ostream* os) {
  *os << std::hex << c.subtype << std::dec << " " << c.width << "x" << c.height << " t=" << c.frameTime << " ["
      << c.minInterval << "," << c.maxInterval << "]";
}

// Walks the stream configuration by index. A filter without one yields an empty list, and the caps
// size it reports is checked against kStreamConfigCapsSize.
std::vector<Cap> Capabilities(platform::Filter& f) {
  std::vector<Cap> out;
  platform::StreamConfig* config = f.GetStreamConfig();
  if (!config) return out;
  int count = 0, size = 0;
  EXPECT_EQ(config->GetNumberOfCapabilities(count, size), S_OK);
  EXPECT_GE(size, platform::kStreamConfigCapsSize);
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<MediaType> type;
    StreamCaps caps;
    EXPECT_EQ(config->GetStreamCaps(i, type, caps), S_OK);
    out.push_back({type->subtype, type->width, type->height, type->avgTimePerFrame, caps.minFrameInterval,
                   caps.maxFrameInterval});
  }
  return out;
}

// There is one format for each kind of frame size and interval. Entries come out in the node's
// format order, then size by size, then interval by interval, and every interval is turned into
// 100 ns units.
TEST_F(V4l2Fixture, CapabilitiesOfEveryFrameSizeAndIntervalKind) {
  FakeFormat discrete;  // discrete sizes, discrete intervals
  discrete.pixelFormat = V4L2_PIX_FMT_YUYV;
  discrete.sizes = {{640, 480}, {1280, 720}};
  // 1/30 s becomes 333'333 and 1/10 s becomes 1'000'000, so two sizes give four entries.
  discrete.intervals = {{1, 30}, {1, 10}};
  FakeFormat unknown;  // left out
  unknown.pixelFormat = V4L2_PIX_FMT_YUV420;
  unknown.sizes = {{640, 480}};
  unknown.intervals = {{1, 30}};
  FakeFormat stepwise;  // stepwise sizes, a stepwise interval range
  stepwise.pixelFormat = V4L2_PIX_FMT_BGR24;
  stepwise.sizeType = V4L2_FRMSIZE_TYPE_STEPWISE;
  // The fields are the minimum, maximum and step of the width, then the same for the height. Only
  // 160x120, 320x240 and 640x480 are listed; 480x360 is on the steps but is not listed.
  stepwise.range = {160, 640, 160, 120, 480, 120};
  stepwise.intervalType = V4L2_FRMIVAL_TYPE_STEPWISE;
  // The fields are the minimum, maximum and step. The 1/60 s minimum gives a frameTime and
  // minInterval of 166'666 (10'000'000 / 60, rounded down), and the 1/5 s maximum gives 2'000'000.
  stepwise.intervalRange = {{1, 60}, {1, 5}, {1, 60}};
  FakeFormat continuous;  // continuous sizes, no intervals at all
  continuous.pixelFormat = V4L2_PIX_FMT_MJPEG;
  continuous.sizeType = V4L2_FRMSIZE_TYPE_CONTINUOUS;
  // A continuous range lists the common sizes inside it. With no interval enumeration, every time
  // field stays 0.
  continuous.range = {320, 1280, 1, 240, 720, 1};
  FakeFormat continuousIntervals;
  continuousIntervals.pixelFormat = V4L2_PIX_FMT_H264;
  continuousIntervals.sizes = {{1920, 1080}};
  continuousIntervals.intervalType = V4L2_FRMIVAL_TYPE_CONTINUOUS;
  // The 1/25 s minimum gives 400'000 and the 1 s maximum gives 10'000'000.
  continuousIntervals.intervalRange = {{1, 25}, {1, 1}, {1, 1}};
  io_->AddNode(CaptureNode("/dev/video0", {discrete, unknown, stepwise, continuous, continuousIntervals}));

  auto f = BindFirst();
  ASSERT_NE(f, nullptr);
  // The RGB24 heights are negative, the top-down sign from TypeFromV4l2, and the YUV420 format is
  // absent.
  const std::vector<Cap> expected = {
      {st::kYUY2, 640, 480, 333'333, 333'333, 333'333},
      {st::kYUY2, 640, 480, 1'000'000, 1'000'000, 1'000'000},
      {st::kYUY2, 1280, 720, 333'333, 333'333, 333'333},
      {st::kYUY2, 1280, 720, 1'000'000, 1'000'000, 1'000'000},
      {st::kRGB24, 160, -120, 166'666, 166'666, 2'000'000},
      {st::kRGB24, 320, -240, 166'666, 166'666, 2'000'000},
      {st::kRGB24, 640, -480, 166'666, 166'666, 2'000'000},
      {st::kMJPG, 320, 240, 0, 0, 0},
      {st::kMJPG, 640, 480, 0, 0, 0},
      {st::kMJPG, 1280, 720, 0, 0, 0},
      {st::kH264, 1920, 1080, 400'000, 400'000, 10'000'000},
  };
  EXPECT_EQ(Capabilities(*f), expected);
}

// Controls give one property page, but Show is not implemented here. A plain capture node also has
// no crossbar.
TEST_F(V4l2Fixture, ANodeWithControlsHasPagesThatCannotBeShown) {
  FakeNode withControls = CaptureNode("/dev/video0");
  withControls.controls = true;
  io_->AddNode(withControls);
  auto f = BindFirst();
  ASSERT_NE(f, nullptr);
  platform::PropertyPages* pages = f->GetPropertyPages();
  ASSERT_NE(pages, nullptr);
  int count = 0;
  EXPECT_EQ(pages->GetPages(count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(pages->Show(nullptr, 30, 30, "OVIX Video Device"), E_NOTIMPL);
  EXPECT_EQ(f->FindCrossbar(), nullptr);
}

// Without controls the filter returns no property-page object at all, rather than an empty one.
TEST_F(V4l2Fixture, ANodeWithoutControlsHasNoPages) {
  io_->AddNode(CaptureNode("/dev/video0"));
  auto f = BindFirst();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetPropertyPages(), nullptr);
}

}  // namespace
}  // namespace ovix::test
