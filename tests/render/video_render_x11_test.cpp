// The video render in real X11 windows (run under scripts/with_xvfb.sh):
// the pictures the X server holds after a present, read back by another
// client, against the CPU model of the draw pass; a window resized or
// destroyed under the renderer; and the test pattern camera shown through
// it, kept as a screenshot.
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/port_registry.h"
#include "ovixcapture.h"
#include "platform/gpu/linux/x11_windows.h"
#include "platform/virtual/control.h"
#include "render/render_test_support.h"
#include "render/video_render.h"
#include "support/x11_test_window.h"
#include "video/cube_lut.h"
#include "video/cube_parser.h"

namespace ovix::test {
namespace {

// Waits until the X server has handled everything the library sent on its
// own connection (the present included), so another client reads it.
void SyncLibraryConnection() {
  xcb_connection_t* c = platform::X11Connection(nullptr);
  ASSERT_NE(c, nullptr);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Runs the camera into the render until ten frames were drawn, stops it,
// and returns the window's picture (empty on a failure), kept as a
// screenshot beside the suite.
std::vector<uint8_t> ShowCamera(OvixPortHandle input, OvixPortHandle render, X11TestWindow& window, Received& got,
                                const char* screenshot) {
  if (OVIX_Connect(input, render) != OVIX_OK || OVIX_Start(input) != OVIX_OK) {
    ADD_FAILURE() << "the camera did not start into the render";
    return {};
  }
  const bool arrived = got.WaitFor(10, 20);
  EXPECT_EQ(OVIX_Stop(input), OVIX_OK);
  if (!arrived) {
    ADD_FAILURE() << "the camera's frames did not reach the window";
    return {};
  }
  SyncLibraryConnection();
  std::vector<uint8_t> shown = window.CaptureBgra();
  EXPECT_FALSE(shown.empty()) << window.Error();
  mkdir("artifacts", 0755);
  if (!shown.empty()) {
    EXPECT_TRUE(X11TestWindow::WritePng(screenshot, window.Width(), window.Height(), shown));
  }
  return shown;
}

class VideoRenderX11 : public RenderFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(X11TestWindow::DisplayAvailable())
        << "no X server at DISPLAY; run the suite under scripts/with_xvfb.sh";
    RenderFixture::SetUp();
  }
};

struct X11Case {
  int32_t format;
  int w, h, ww, wh;
  int interp;
  int tolerance;
};

void PrintTo(const X11Case& c, std::ostream* os) {
  *os << "fmt " << c.format << " " << c.w << "x" << c.h << " in " << c.ww << "x" << c.wh << " interp " << c.interp;
}

class X11Pixels : public VideoRenderX11, public testing::WithParamInterface<X11Case> {};

TEST_P(X11Pixels, WindowShowsTheModelPicture) {
  const X11Case& c = GetParam();
  X11TestWindow window(c.ww, c.wh);
  ASSERT_TRUE(window.Ok()) << window.Error();
  OvixPortHandle render = NewRender(window.Handle());
  ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render, c.interp), OVIX_OK);
  Picture p = MakePicture(c.format, c.w, c.h, 21);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  SyncLibraryConnection();
  const std::vector<uint8_t> shown = window.CaptureBgra();
  ASSERT_EQ(shown.size(), static_cast<size_t>(c.ww) * c.wh * 4) << window.Error();
  DrawReferenceParams ref;
  ref.nearest = c.interp == 1;
  ref.colorSpace = c.w >= 1280 || c.h > 576 ? 2 : 1;
  EXPECT_LE(ToModel(shown, p.frame, c.ww, c.wh, ref, false).max, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, X11Pixels,
                         testing::Values(X11Case{OVIX_FORMAT_NV12, 64, 48, 64, 48, 1, 1},
                                         X11Case{OVIX_FORMAT_YUY2, 1919, 1080, 480, 270, 0, 3},
                                         X11Case{OVIX_FORMAT_NV12, 1920, 1081, 320, 181, 0, 3},
                                         X11Case{OVIX_FORMAT_RGB24, 63, 47, 130, 90, 1, 1},
                                         X11Case{OVIX_FORMAT_RGB32, 64, 48, 100, 70, 0, 3}));

TEST_F(VideoRenderX11, ResizedWindowIsFilledAndAGoneWindowRefusesFrames) {
  X11TestWindow window(80, 60);
  ASSERT_TRUE(window.Ok()) << window.Error();
  OvixPortHandle render = NewRender(window.Handle());
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_YUY2, 64, 48, 2);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  ASSERT_TRUE(window.Resize(150, 40)) << window.Error();
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  SyncLibraryConnection();
  DrawReferenceParams ref;
  ref.nearest = false;  // 40/48 is above 0.7 but 150/64 too: nearest in mode 2
  ref.nearest = true;
  EXPECT_LE(ToModel(window.CaptureBgra(), p.frame, 150, 40, ref, false).max, 1);

  window.Destroy();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(got.Count(), 2u);
}

TEST_F(VideoRenderX11, ForeignIdIsNoWindow) {
  OvixPortHandle render = NewRender(reinterpret_cast<void*>(uintptr_t{0x1FFFFFF0}));
  Picture p = MakePicture(OVIX_FORMAT_NV12, 16, 16, 1);
  EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_INVALID_ARG);
}

// The test pattern camera through the renderer into a 1280x720 window; the
// window's picture is kept next to the suite as a screenshot.
TEST_F(VideoRenderX11, TestPatternCameraInAWindow) {
  X11TestWindow window(1280, 720);
  ASSERT_TRUE(window.Ok()) << window.Error();
  int device = -1;
  for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
    OvixDeviceInfo info{};
    ASSERT_EQ(OVIX_GetVideoDeviceInfo(i, &info), OVIX_OK);
    if (std::strcmp(info.name, virt::kTestPatternName) == 0) device = i;
  }
  ASSERT_GE(device, 0);
  OvixPortHandle input = OVIX_CreateVideoInput();
  ports_.push_back(input);
  OvixVideoInputConfig cfg{device, 1280, 720, 30, OVIX_FORMAT_YUY2, 0, 0, 4};
  ASSERT_EQ(OVIX_SetVideoInputConfig(input, &cfg), OVIX_OK);
  OvixPortHandle render = NewRender(window.Handle());
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  const std::vector<uint8_t> shown = ShowCamera(input, render, window, got, "artifacts/renderer_test_pattern.png");
  ASSERT_FALSE(shown.empty());

  // The last frame the callback saw is the one the window shows.
  std::lock_guard lock(got.m);
  const Picture& last = got.copies.back();
  ASSERT_EQ(last.frame.format, OVIX_FORMAT_YUY2);
  DrawReferenceParams ref;
  ref.nearest = true;  // same size: mode 2 picks nearest
  ref.colorSpace = 2;  // 1280 wide: BT.709
  EXPECT_LE(ToModel(shown, last.frame, 1280, 720, ref, false).max, 1);
}

// The test pattern camera graded by an inverting LUT with a GPU text
// overlay, kept as a screenshot: the overlay's box is where it was put, and
// outside it the window shows the model's LUT picture of the last frame.
TEST_F(VideoRenderX11, TestPatternWithOverlayAndLutInAWindow) {
  X11TestWindow window(1280, 720);
  ASSERT_TRUE(window.Ok()) << window.Error();
  OvixPortHandle input = OVIX_CreateVideoInput();
  ports_.push_back(input);
  ASSERT_EQ(OVIX_SetVideoInputFormat(input, 1280, 720, 30, OVIX_FORMAT_NV12), OVIX_OK);
  OvixPortHandle render = NewRender(window.Handle());
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);

  const std::string cube = "artifacts/invert.cube";
  mkdir("artifacts", 0755);
  std::string t = "LUT_3D_SIZE 2\n";
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) t += std::to_string(1 - r) + " " + std::to_string(1 - g) + " " + std::to_string(1 - b) + "\n";
  {
    FILE* f = std::fopen(cube.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
  }
  const std::u16string cube16(cube.begin(), cube.end());
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(render, reinterpret_cast<const OvixWChar*>(cube16.c_str())), OVIX_OK);
  const OvixColorConfig color{1, 1, 0, 0, 0, 1.0f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &color), OVIX_OK);
  OvixOsdItem text{};
  text.id = 1;
  text.visible = 1;
  text.x = 700;
  text.y = 560;
  text.width = 500;
  text.height = 100;
  text.size = 48;
  text.color = 0xFFFFFF00;  // opaque yellow
  const std::u16string words = u"ovixcapture GPU overlay";
  std::copy(words.begin(), words.end(), text.text);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdText(render, &text), OVIX_OK);

  const std::vector<uint8_t> shown = ShowCamera(input, render, window, got, "artifacts/renderer_overlay_lut.png");
  ASSERT_FALSE(shown.empty());

  std::lock_guard lock(got.m);
  const Picture& last = got.copies.back();
  CubeParseResult parsed;
  ASSERT_TRUE(ParseCube(t.c_str(), CubeDomainRule::kRenderer, parsed));
  const auto table = BuildRenderLut(parsed);
  DrawReferenceParams ref;
  ref.nearest = true;
  ref.colorSpace = 2;
  ref.lut = table.get();
  const std::vector<uint8_t> model = ReferenceDraw(last.frame, 1280, 720, ref);
  // Outside the overlay's box: the model, within two steps; inside: the
  // half-transparent black box darkens the picture, and yellow text shows.
  int worstOutside = 0, darker = 0, yellow = 0, inside = 0;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      const size_t i = (static_cast<size_t>(y) * 1280 + x) * 4;
      const bool inBox = x >= 700 && x < 1200 && y >= 560 && y < 660;
      if (!inBox) {
        for (int c = 0; c < 3; ++c) worstOutside = std::max(worstOutside, std::abs(shown[i + c] - model[i + c]));
        continue;
      }
      ++inside;
      if (shown[i] + shown[i + 1] + shown[i + 2] < model[i] + model[i + 1] + model[i + 2]) ++darker;
      if (shown[i] < 80 && shown[i + 1] > 200 && shown[i + 2] > 200) ++yellow;
    }
  EXPECT_LE(worstOutside, 2);
  EXPECT_GT(darker, inside / 2);
  EXPECT_GT(yellow, 500);
}

}  // namespace
}  // namespace ovix::test
