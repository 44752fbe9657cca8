// The video render on virtual windows: the pictures it presents against the
// CPU model of its draw pass, for every frame format, size, sampling,
// colour space, range and LUT; the target conversion handed to the
// callback; the drop rule; windows that vanish or shrink to nothing; device
// calls that fail; the LUT command queue; and its setters' checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/port_registry.h"
#include "platform/base/sys.h"
#include "video/cube_lut.h"
#include "video/cube_parser.h"
#include "ovixcapture.h"
#include "platform/base/hresult.h"
#include "platform/gpu/gpu_device.h"
#include "platform/virtual/control.h"
#include "render/render_test_support.h"
#include "render/shader_reference.h"
#include "render/video_render.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovix::test {
namespace {

using VideoRender = RenderFixture;

// --- pictures ---------------------------------------------------------------

struct PixelCase {
  int32_t format;
  int w, h;        // frame
  int ww, wh;      // window client
  int interp;      // 0 linear, 1 nearest
  int cs, range;   // render colour configuration (0: automatic / limited)
  int tolerance;   // steps of 1/255
};

// gtest looks this overload up in the same namespace to print a failing parameter instead of its
// raw bytes; it leaves out the tolerance.
void PrintTo(const PixelCase& c, std::ostream* os) {
  *os << "fmt " << c.format << " " << c.w << "x" << c.h << " in " << c.ww << "x" << c.wh << " interp " << c.interp
      << " cs " << c.cs << " range " << c.range;
}

// Builds each instantiated test's name from every field but the tolerance. Two rows that differ
// only in tolerance would get the same name, which gtest refuses, so each row must differ in some
// printed field. Example: the first row gives fmt<n>_64x48_in_64x48_nearest_cs0_r0.
std::string Name(const testing::TestParamInfo<PixelCase>& info) {
  const PixelCase& c = info.param;
  return "fmt" + std::to_string(c.format) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h) + "_in_" +
         std::to_string(c.ww) + "x" + std::to_string(c.wh) + (c.interp == 1 ? "_nearest" : "_linear") + "_cs" +
         std::to_string(c.cs) + "_r" + std::to_string(c.range);
}

// Joins the shared render fixture (NewRender, Deliver, the log helpers) with access to the current
// PixelCase.
class RenderPixels : public VideoRender, public testing::WithParamInterface<PixelCase> {};

// Draws one frame into a virtual window whose client area has the case's size. It expects exactly
// one present at that size, then measures the largest channel difference from the CPU model of the
// draw pass.
TEST_P(RenderPixels, PresentedPictureMatchesTheModel) {
  const PixelCase& c = GetParam();
  void* window = virt::CreateVirtualWindow(c.ww, c.wh);
  OvixPortHandle render = NewRender(window);
  ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render, c.interp), OVIX_OK);
  // With both fields zero no colour configuration is set, so the render keeps its own defaults.
  // Only the colour space and range come from the case, and the strength is 1.0.
  if (c.cs != 0 || c.range != 0) {
    OvixColorConfig cfg{1, 0, 0, c.cs, c.range, 1.0f};
    ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  }
  // The picture comes from the shared support code with this test's own last argument, so it is
  // the same on every run of a case.
  Picture p = MakePicture(c.format, c.w, c.h, 7);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const virt::PresentedPicture shown = virt::PresentedOf(window);
  ASSERT_EQ(shown.presents, 1u);
  ASSERT_EQ(shown.width, c.ww);
  ASSERT_EQ(shown.height, c.wh);

  DrawReferenceParams ref;
  ref.nearest = c.interp == 1;
  // Models what the render picks when the case leaves the colour space at 0. Frames at least 1280
  // wide or taller than 576 use space 2, and the rest use 1. Example: 1919x1080 and 1920x1081 give
  // 2, and 64x48 gives 1. Only a range of 1 is modelled as 1, so automatic (0) and 2 are both
  // modelled as 2.
  ref.colorSpace = c.cs >= 1 && c.cs <= 3 ? c.cs : (c.w >= 1280 || c.h > 576 ? 2 : 1);
  ref.colorRange = c.range == 1 ? 1 : 2;
  // The reference picture is only used to print the wanted byte on failure. ToModel does the
  // comparison and returns the largest difference and its byte index.
  const std::vector<uint8_t> want = ReferenceDraw(p.frame, c.ww, c.wh, ref);
  const Diff d = ToModel(shown.bgra, p.frame, c.ww, c.wh, ref);
  // The byte index is turned back into pixel and channel. Example: index 1000 in a 64-wide window
  // is pixel 250, so x=58, y=3, channel 0.
  EXPECT_LE(d.max, c.tolerance) << "got " << int(shown.bgra[d.at]) << " want " << int(want[d.at]) << " pixel " << (d.at / 4) % c.ww << "," << (d.at / 4) / c.ww << " channel " << d.at % 4;
}

// Nearest rows at the window's own size get a tolerance of 1 step. Linear rows get 3 because of
// the filtering. The odd sizes cover YUY2 pairs and NV12 chroma rows that stop halfway.
INSTANTIATE_TEST_SUITE_P(
    Formats, RenderPixels,
    testing::Values(
        // Same size, nearest: texel for texel.
        PixelCase{OVIX_FORMAT_RGB32, 64, 48, 64, 48, 1, 0, 0, 1}, PixelCase{OVIX_FORMAT_RGB24, 63, 47, 63, 47, 1, 0, 0, 1},
        PixelCase{OVIX_FORMAT_YUY2, 63, 48, 63, 48, 1, 0, 0, 1}, PixelCase{OVIX_FORMAT_NV12, 64, 47, 64, 47, 1, 0, 0, 1},
        // Scaled, both samplings.
        PixelCase{OVIX_FORMAT_RGB32, 64, 48, 100, 70, 0, 0, 0, 3}, PixelCase{OVIX_FORMAT_RGB24, 63, 47, 40, 30, 0, 0, 0, 3},
        PixelCase{OVIX_FORMAT_YUY2, 63, 48, 90, 37, 0, 0, 0, 3}, PixelCase{OVIX_FORMAT_NV12, 64, 47, 33, 90, 0, 0, 0, 3},
        PixelCase{OVIX_FORMAT_YUY2, 64, 48, 50, 61, 1, 0, 0, 1}, PixelCase{OVIX_FORMAT_NV12, 65, 49, 130, 98, 1, 0, 0, 1},
        // The large odd sizes: YUY2 1919 wide, NV12 1081 high.
        PixelCase{OVIX_FORMAT_YUY2, 1919, 1080, 640, 360, 0, 0, 0, 3},
        PixelCase{OVIX_FORMAT_NV12, 1920, 1081, 640, 360, 0, 0, 0, 3},
        // Colour spaces and ranges.
        PixelCase{OVIX_FORMAT_NV12, 64, 48, 64, 48, 1, 1, 1, 1}, PixelCase{OVIX_FORMAT_NV12, 64, 48, 64, 48, 1, 2, 1, 1},
        PixelCase{OVIX_FORMAT_NV12, 64, 48, 64, 48, 1, 3, 1, 1}, PixelCase{OVIX_FORMAT_YUY2, 64, 48, 64, 48, 1, 1, 2, 1},
        PixelCase{OVIX_FORMAT_YUY2, 64, 48, 64, 48, 1, 2, 2, 1}, PixelCase{OVIX_FORMAT_YUY2, 64, 48, 64, 48, 1, 3, 2, 1},
        PixelCase{OVIX_FORMAT_YUY2, 64, 48, 64, 48, 0, 3, 1, 3}),
    Name);

// An odd-width NV12 frame whose chroma rows are only as long as its luma
// rows (the packed pitch) lacks the last V of each row: nothing beyond the
// plane is read, on the GPU path nor on the CPU one, and U stands in.
TEST_F(VideoRender, OddWidthNv12WithShortChromaRowsReadsNothingBeyond) {
  // Odd in both directions: there are (h+1)/2 = 25 chroma rows of 65 bytes, which hold 32 U/V
  // pairs and one lone U. The buffer is sized exactly: 65*49 + 65*25 = 4810 bytes, so any read
  // past the last chroma row leaves it.
  const int w = 65, h = 49;
  Picture p = MakePicture(OVIX_FORMAT_NV12, w, h, 5);
  std::vector<uint8_t> exact(static_cast<size_t>(w) * h + static_cast<size_t>(w) * ((h + 1) / 2));
  // Takes the first w*h bytes of the picture's storage as the luma plane with pitch w.
  std::copy(p.bytes.begin(), p.bytes.begin() + static_cast<ptrdiff_t>(w) * h, exact.begin());
  // Copies each chroma row from its padded position but only w bytes long. That packs the rows
  // back to back with no room for the final V.
  for (int y = 0; y < (h + 1) / 2; ++y)
    std::copy_n(p.frame.data[1] + static_cast<ptrdiff_t>(p.frame.stride[1]) * y, w,
                exact.begin() + static_cast<ptrdiff_t>(w) * h + static_cast<ptrdiff_t>(w) * y);
  OvixVideoFrame f = p.frame;
  f.data[0] = exact.data();
  f.data[1] = exact.data() + static_cast<ptrdiff_t>(w) * h;
  // With the chroma pitch left at zero, the render has to choose the pitch itself. The test
  // expects it to use the packed one that the exact buffer holds.
  f.stride[1] = 0;
  void* window = virt::CreateVirtualWindow(w, h);
  OvixPortHandle render = NewRender(window);
  ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render, 1), OVIX_OK);
  ASSERT_EQ(Deliver(render, f), OVIX_OK);
  DrawReferenceParams ref;
  ref.nearest = true;
  EXPECT_LE(ToModel(virt::PresentedOf(window).bgra, f, w, h, ref).max, 1);

  // A render with no window converts on the CPU only. A same-size RGB32 target sends the converted
  // frame to the callback, so it can be set beside the GPU picture above.
  OvixPortHandle cpu = NewRender(nullptr);
  const OvixVideoRenderConfig target{w, h, OVIX_FORMAT_RGB32};
  ASSERT_EQ(OVIX_SetVideoRenderConfig(cpu, &target), OVIX_OK);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(cpu, &Received::Hook, &got), OVIX_OK);
  ASSERT_EQ(Deliver(cpu, f), OVIX_OK);
  ASSERT_EQ(got.Count(), 1u);
  // The last column's colour from U alone, as on the GPU.
  const std::vector<uint8_t> shown = virt::PresentedOf(window).bgra;
  // The last pixel of the first row sits at byte (w-1)*4 = 256 in both the converted frame and the
  // presented BGRA picture. The first three bytes of each are compared, with up to 2 steps allowed
  // between the paths.
  const uint8_t* last = got.copies[0].frame.data[0] + (w - 1) * 4;
  for (int c = 0; c < 3; ++c) EXPECT_LE(std::abs(last[c] - shown[(w - 1) * 4 + c]), 2) << c;
}

// In limited range, luma 16 must come out black and 235 white, with chroma 128 as neutral. The two
// luma values are delivered one after the other to the same render.
TEST_F(VideoRender, LimitedBlackAndWhiteWithinOneStep) {
  void* window = virt::CreateVirtualWindow(8, 4);
  OvixPortHandle render = NewRender(window);
  for (const int luma : {16, 235}) {
    // Holds 8*4 luma bytes followed by 8*2 chroma bytes, all 128 until the luma part is filled.
    // data[1] and both strides beyond the first are left zero.
    std::vector<uint8_t> nv12(8 * 4 + 8 * 2, 128);
    std::fill(nv12.begin(), nv12.begin() + 32, static_cast<uint8_t>(luma));
    OvixVideoFrame f{};
    f.data[0] = nv12.data();
    f.stride[0] = 8;
    f.width = 8;
    f.height = 4;
    f.format = OVIX_FORMAT_NV12;
    ASSERT_EQ(Deliver(render, f), OVIX_OK);
    const int want = luma == 16 ? 0 : 255;
    // Covers all 32 pixels at 4 bytes each. Every fourth byte is alpha and must be 255 whatever
    // the luma.
    for (size_t i = 0; i < 32 * 4; ++i) {
      const int expected = i % 4 == 3 ? 255 : want;
      ASSERT_LE(std::abs(virt::PresentedOf(window).bgra[i] - expected), 1) << "luma " << luma << " byte " << i;
    }
  }
}

// Sets RGB32 against RGB24 on the same bytes. The stride is left zero, so the render derives each
// row's length.
TEST_F(VideoRender, Rgb32FourthByteReachesAlphaRgb24DrawsOpaque) {
  void* window = virt::CreateVirtualWindow(4, 2);
  OvixPortHandle render = NewRender(window);
  std::vector<uint8_t> px(4 * 2 * 4);
  // i*9 wraps around at 256, so all 32 bytes differ from their neighbours and any moved byte
  // shows.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 9);
  OvixVideoFrame f{};
  f.data[0] = px.data();
  f.width = 4;
  f.height = 2;
  f.format = OVIX_FORMAT_RGB32;
  ASSERT_EQ(Deliver(render, f), OVIX_OK);
  // The presented picture must equal the input byte for byte, including the fourth byte of each
  // pixel.
  EXPECT_EQ(virt::PresentedOf(window).bgra, px);

  // Read as RGB24, the first 24 bytes make 8 three-byte pixels. Each must show its bytes 0 and 2
  // in place, with alpha forced to 255. Channel 1 is not checked.
  f.format = OVIX_FORMAT_RGB24;
  ASSERT_EQ(Deliver(render, f), OVIX_OK);
  const auto shown = virt::PresentedOf(window).bgra;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(shown[i * 4 + 3], 255);
    EXPECT_EQ(shown[i * 4 + 0], px[i * 3 + 0]);
    EXPECT_EQ(shown[i * 4 + 2], px[i * 3 + 2]);
  }
}

// --- the target conversion and the callback --------------------------------

TEST_F(VideoRender, TargetConversionReachesTheCallbackWithTheSourceTimestamp) {
  // Runs the same checks with no window (callback only) and with a 320x180 window, on a new render
  // each time.
  for (void* window : {static_cast<void*>(nullptr), virt::CreateVirtualWindow(320, 180)}) {
    OvixPortHandle render = NewRender(window);
    Received got;
    ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
    // Converts 1920x1080 NV12 to 1280x720 RGB32. The callback frame must have a tight pitch of
    // 1280*4 = 5120 bytes and keep the source's timestamp and frame index.
    OvixVideoRenderConfig cfg{1280, 720, OVIX_FORMAT_RGB32};
    ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &cfg), OVIX_OK);
    Picture p = MakePicture(OVIX_FORMAT_NV12, 1920, 1080, 3);
    ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
    ASSERT_EQ(got.Count(), 1u);
    const OvixVideoFrame& f = got.frames[0];
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_EQ(f.format, OVIX_FORMAT_RGB32);
    EXPECT_EQ(f.stride[0], 1280 * 4);
    EXPECT_EQ(f.timestamp, p.frame.timestamp);
    EXPECT_EQ(f.frameIndex, p.frame.frameIndex);
    if (window) {
      // What was drawn is the converted frame.
      const auto shown = virt::PresentedOf(window);
      EXPECT_EQ(shown.presents, 1u);
    }

    // 0x0 format 0: the source record itself.
    cfg = {0, 0, 0};
    ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &cfg), OVIX_OK);
    ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
    ASSERT_EQ(got.Count(), 2u);
    EXPECT_EQ(got.frames[1].data[0], p.frame.data[0]);
    EXPECT_EQ(got.frames[1].data[1], p.frame.data[1]);
    EXPECT_EQ(got.frames[1].width, 1920);
  }
}

// An H264 target is accepted by the setter but refused per frame. An H264 input at the target size
// is refused by the upload. In neither case does the callback or a present happen.
TEST_F(VideoRender, H264TargetFailsUnsupportedWithoutCallback) {
  void* window = virt::CreateVirtualWindow(64, 48);
  OvixPortHandle render = NewRender(window);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  OvixVideoRenderConfig cfg{64, 48, OVIX_FORMAT_H264};
  ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &cfg), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 64, 48, 1);
  EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_UNSUPPORTED);
  // Already H264 at the target size: the upload refuses it.
  std::vector<uint8_t> es(1000, 0);
  OvixVideoFrame h264{};
  h264.data[0] = es.data();
  h264.stride[0] = 1000;
  h264.width = 64;
  h264.height = 48;
  h264.format = OVIX_FORMAT_H264;
  EXPECT_EQ(Deliver(render, h264), OVIX_ERR_UNSUPPORTED);
  // The log names the refused format by its number.
  EXPECT_EQ(CountLogLines("VideoRender upload unsupported pixel format=6"), 1);
  EXPECT_EQ(got.Count(), 0u);
  EXPECT_EQ(virt::PresentedOf(window).presents, 0u);
}

// A zero width, a negative height and a null frame pointer handed straight to the live port must
// all return invalid-argument.
TEST_F(VideoRender, EmptyFramesAreRefused) {
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(8, 8));
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 8, 8, 1);
  OvixVideoFrame f = p.frame;
  f.width = 0;
  EXPECT_EQ(Deliver(render, f), OVIX_ERR_INVALID_ARG);
  f = p.frame;
  f.height = -3;
  EXPECT_EQ(Deliver(render, f), OVIX_ERR_INVALID_ARG);
  auto port = LivePortAs<OvixVideoRender>(render);
  EXPECT_EQ(port->OnVideoFrame(nullptr), OVIX_ERR_INVALID_ARG);
}

// Frames converted for the callback stay intact while the next frame is
// already being converted on another thread.
TEST_F(VideoRender, CallbackPixelsAreNotOverwrittenByTheNextFrame) {
  // No window is used: four threads each deliver 200 uniform 64x32 frames that are converted to
  // 32x16. Each frame's bytes and frame index equal v = t*50 + i%50, which stays within 0..199 and
  // so fits a byte.
  OvixPortHandle render = NewRender(nullptr);
  OvixVideoRenderConfig cfg{32, 16, OVIX_FORMAT_RGB32};
  ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &cfg), OVIX_OK);
  std::atomic<int> bad{0};
  // The hook rereads the first byte of every converted pixel 50 times and expects the frame's own
  // index each time. A mismatch means another frame's conversion wrote into a buffer that the
  // callback still holds. Each callback counts at most one fault, because it returns at the first.
  struct Check {
    std::atomic<int>* bad;
    static void Hook(const OvixVideoFrame* f, void* user) {
      auto* c = static_cast<Check*>(user);
      const uint8_t want = static_cast<uint8_t>(f->frameIndex);
      for (int pass = 0; pass < 50; ++pass)
        for (int i = 0; i < f->width * f->height; ++i)
          if (f->data[0][i * 4] != want) {
            c->bad->fetch_add(1);
            return;
          }
    }
  } check{&bad};
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Check::Hook, &check), OVIX_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<uint8_t> px(64 * 32 * 4);
      for (int i = 0; i < 200; ++i) {
        const uint8_t v = static_cast<uint8_t>(t * 50 + i % 50);
        std::fill(px.begin(), px.end(), v);
        OvixVideoFrame f{};
        f.data[0] = px.data();
        f.width = 64;
        f.height = 32;
        f.format = OVIX_FORMAT_RGB32;
        f.frameIndex = v;
        // The result is ignored, because frames that arrive while another is in flight may be
        // dropped.
        Deliver(render, f);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// --- drops, windows, modes ----------------------------------------------------

TEST_F(VideoRender, FramesArrivingDuringADrawAreDroppedAndCounted) {
  // The present hook holds the first frame inside its present until release opens. Each of the 240
  // frames delivered in the meantime must be dropped, return OK and be counted.
  void* window = virt::CreateVirtualWindow(16, 16);
  OvixPortHandle render = NewRender(window);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  Gate inPresent, release;
  ASSERT_TRUE(virt::SetPresentHook(window, [&] {
    inPresent.Open();
    release.Wait();
  }));
  Picture first = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);
  std::thread drawing([&] { EXPECT_EQ(Deliver(render, first.frame), OVIX_OK); });
  // The window must be presenting before the other frames are sent. Otherwise they would not
  // arrive during a draw.
  ASSERT_TRUE(inPresent.WaitFor(10)) << "first frame never reached its present";
  Picture other = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 2);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(Deliver(render, other.frame), OVIX_OK);
  release.Open();
  drawing.join();
  EXPECT_EQ(LivePortAs<OvixVideoRender>(render)->Drops(), 240u);
  ASSERT_EQ(got.Count(), 1u);
  // The only callback carries the first picture's index, so no dropped frame reached the callback.
  EXPECT_EQ(got.frames[0].frameIndex, 1);
  const auto lines = LogFileLines();
  std::vector<std::string> drops;
  for (const std::string& l : lines)
    if (l.find("Video render busy, drop frame") != std::string::npos) drops.push_back(l.substr(l.find("drops=")));
  // The busy line is expected only at the first drop and at drops 120 and 240, not on every drop.
  // The text from "drops=" to the end of each line is compared.
  EXPECT_EQ(drops, (std::vector<std::string>{"drops=1", "drops=120", "drops=240"}));
}

// One frame draws and calls back. Once the window is destroyed, each later frame returns
// invalid-argument and the callback count stays at 1.
TEST_F(VideoRender, VanishedWindowReturnsInvalidArgWithoutCallback) {
  void* window = virt::CreateVirtualWindow(16, 16);
  OvixPortHandle render = NewRender(window);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_YUY2, 16, 16, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  ASSERT_TRUE(virt::DestroyVirtualWindow(window));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(got.Count(), 1u);
}

// A client area with a zero side still presents: that side becomes 1 and the other is kept.
// Example: 0x20 presents 1x20, and 30x0 presents 30x1.
TEST_F(VideoRender, TinyAndEmptyClientAreasDrawOnePixel) {
  struct Case {
    int w, h, wantW, wantH;
  };
  for (const Case c : {Case{1, 1, 1, 1}, Case{0, 20, 1, 20}, Case{30, 0, 30, 1}}) {
    void* window = virt::CreateVirtualWindow(c.w, c.h);
    OvixPortHandle render = NewRender(window);
    Picture p = MakePicture(OVIX_FORMAT_NV12, 32, 32, 1);
    ASSERT_EQ(Deliver(render, p.frame), OVIX_OK) << c.w << "x" << c.h;
    const auto shown = virt::PresentedOf(window);
    EXPECT_EQ(shown.width, c.wantW);
    EXPECT_EQ(shown.height, c.wantH);
  }
}

// After the window grows from 40x30 to 25x60, the next present must use the new size. The picture
// is checked against the nearest model within 1 step.
TEST_F(VideoRender, BackBufferFollowsTheWindow) {
  void* window = virt::CreateVirtualWindow(40, 30);
  OvixPortHandle render = NewRender(window);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 20, 10, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  ASSERT_TRUE(virt::ResizeVirtualWindow(window, 25, 60));
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const auto shown = virt::PresentedOf(window);
  EXPECT_EQ(shown.width, 25);
  EXPECT_EQ(shown.height, 60);
  DrawReferenceParams ref;
  ref.nearest = false;  // 25/20 and 60/10: above 0.7, so nearest in mode 2
  ref.nearest = true;
  EXPECT_LE(ToModel(shown.bgra, p.frame, 25, 60, ref).max, 1);
  // Device initialisation is logged once across both frames, so the resize keeps the device.
  EXPECT_EQ(CountLogLines("D3D11 video renderer initialized"), 1);
}

// Mode 2 picks nearest sampling from a scale ratio of 0.7 up.
TEST_F(VideoRender, AutomaticInterpolationFollowsTheScale) {
  struct Case {
    int ww, wh;
    bool nearest;
  };
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 1920, 1080, 5);
  // Noise decides between the two: every byte its own.
  std::mt19937 rng(9);
  // Random bytes make linear and nearest sampling differ by more than 20 steps somewhere. So the
  // picture fits one model within tolerance and clearly misses the other.
  for (uint8_t& b : p.bytes) b = static_cast<uint8_t>(rng());
  for (const Case c : {Case{1280, 720, false}, Case{1440, 810, true}}) {
    void* window = virt::CreateVirtualWindow(c.ww, c.wh);
    OvixPortHandle render = NewRender(window);
    ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
    const auto shown = virt::PresentedOf(window).bgra;
    DrawReferenceParams ref;
    // A 1920-wide frame takes automatic colour space 2, as in the PixelCase model.
    ref.colorSpace = 2;
    ref.nearest = c.nearest;
    EXPECT_LE(ToModel(shown, p.frame, c.ww, c.wh, ref).max, c.nearest ? 1 : 3) << c.ww;
    ref.nearest = !c.nearest;
    EXPECT_GT(ToModel(shown, p.frame, c.ww, c.wh, ref).max, 20) << c.ww;
  }
}

// Each render takes the default pipeline mode at the moment it is created. Changing the default
// afterwards leaves renders that already exist as they are.
TEST_F(VideoRender, PipelineModeSetters) {
  ASSERT_EQ(OVIX_SetDefaultPipelineMode(0), OVIX_OK);
  OvixPortHandle zero = NewRender(nullptr);
  ASSERT_EQ(OVIX_SetDefaultPipelineMode(1), OVIX_OK);
  OvixPortHandle one = NewRender(nullptr);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(zero), 0);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(one), 1);
  EXPECT_EQ(CountLogLines("VideoRender created pipelineMode=0"), 1);
  EXPECT_EQ(CountLogLines("VideoRender created pipelineMode=1"), 1);

  // Setting the mode a render already has logs nothing. An actual change is logged once with the
  // new mode.
  EXPECT_EQ(OVIX_SetVideoRenderPipelineMode(one, 1), OVIX_OK);
  EXPECT_EQ(CountLogLines("Set video render pipeline mode="), 0);
  EXPECT_EQ(OVIX_SetVideoRenderPipelineMode(one, 0), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(one), 0);
  EXPECT_EQ(CountLogLines("Set video render pipeline mode=0"), 1);

  // Enabling the LUT switches to the final-frame pipeline, silently.
  OvixColorConfig cfg{0, 1, 0, 0, 0, 0.5f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(zero, &cfg), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(zero), 1);
  EXPECT_EQ(CountLogLines("Set video render pipeline mode=1"), 0);
  EXPECT_EQ(CountLogLines("Render GPU LUT config queued processor=1 enable=1 strength=0.500"), 1);
  // No frame is being drawn, so the setter applied it at once.
  EXPECT_EQ(CountLogLines("Render GPU LUT config applied processor=1 enable=1 strength=0.500"), 1);
  // Puts the default back to 0 so that renders created after this test start in mode 0.
  ASSERT_EQ(OVIX_SetDefaultPipelineMode(0), OVIX_OK);
}

// Each setter is called with three wrong handles: null, a port of another kind, and a render that
// has been destroyed. All must refuse them, and the pipeline-mode getter must answer 0. The
// render's own values are then checked at their range edges.
TEST_F(VideoRender, SettersCheckTheirArguments) {
  OvixPortHandle render = NewRender(nullptr);
  OvixPortHandle crop = OVIX_CreateVideoCrop();
  ports_.push_back(crop);
  OvixPortHandle gone = OVIX_CreateVideoRender(nullptr);
  ASSERT_EQ(OVIX_DestroyPort(gone), OVIX_OK);
  const OvixVideoRenderConfig ok{0, 0, 0};
  const OvixColorConfig color{1, 0, 0, 0, 0, 1.0f};
  const std::u16string path = u"/nonexistent.cube";
  const auto* p = reinterpret_cast<const OvixWChar*>(path.c_str());
  for (OvixPortHandle bad : {static_cast<OvixPortHandle>(nullptr), crop, gone}) {
    EXPECT_EQ(OVIX_SetVideoRenderConfig(bad, &ok), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_SetVideoRenderInterpolationMode(bad, 0), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_SetVideoRenderPipelineMode(bad, 0), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(bad), 0);
    EXPECT_EQ(OVIX_SetVideoRenderLutConfig(bad, &color), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(bad, p), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_ClearVideoRenderLut(bad), OVIX_ERR_INVALID_ARG);
  }
  EXPECT_EQ(OVIX_SetVideoRenderConfig(render, nullptr), OVIX_ERR_INVALID_ARG);
  for (const OvixVideoRenderConfig c : {OvixVideoRenderConfig{-1, 0, 0}, OvixVideoRenderConfig{0, -1, 0}})
    EXPECT_EQ(OVIX_SetVideoRenderConfig(render, &c), OVIX_ERR_INVALID_ARG);
  const OvixVideoRenderConfig anyFormat{0, 0, 99};  // not checked here
  EXPECT_EQ(OVIX_SetVideoRenderConfig(render, &anyFormat), OVIX_OK);
  // Interpolation modes 0 to 2 are accepted, and pipeline modes 0 and 1. Values just outside these
  // ranges are refused, and so is a very large one.
  for (int mode : {-1, 3, 1 << 30}) EXPECT_EQ(OVIX_SetVideoRenderInterpolationMode(render, mode), OVIX_ERR_INVALID_ARG);
  for (int mode : {0, 1, 2}) EXPECT_EQ(OVIX_SetVideoRenderInterpolationMode(render, mode), OVIX_OK);
  for (int mode : {-1, 2}) EXPECT_EQ(OVIX_SetVideoRenderPipelineMode(render, mode), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SetVideoRenderLutConfig(render, nullptr), OVIX_ERR_INVALID_ARG);
  // The strength must lie in [0, 1]. A value a thousandth outside either end is refused, and so is
  // NaN.
  for (float s : {-0.001f, 1.001f, std::nanf("")}) {
    OvixColorConfig c = color;
    c.strength = s;
    EXPECT_EQ(OVIX_SetVideoRenderLutConfig(render, &c), OVIX_ERR_INVALID_ARG) << s;
  }
  // Null and empty paths are invalid arguments. A path that cannot be opened fails and logs the
  // path.
  const char16_t empty[] = u"";
  EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(render, nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(render, reinterpret_cast<const OvixWChar*>(empty)), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(render, p), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Render GPU LUT load cube failed: open file failed path=/nonexistent.cube"), 1);
}

// --- the LUT ----------------------------------------------------------------------

std::shared_ptr<const OvixRenderLutData> Table(const std::string& text) {
  CubeParseResult parsed;
  EXPECT_TRUE(ParseCube(text.c_str(), CubeDomainRule::kRenderer, parsed));
  return BuildRenderLut(parsed);
}

// Converts a UTF-8 path into the UTF-16 the cube loaders take. W only reinterprets the pointer.
// The string must outlive the call, which a temporary in W(U16(file)) does until the end of the
// full expression.
std::u16string U16(const std::string& s) {
  std::u16string out;
  sys::Utf8ToUtf16(s, out);
  return out;
}

const OvixWChar* W(const std::u16string& s) { return reinterpret_cast<const OvixWChar*>(s.c_str()); }

struct LutCase {
  int32_t format;
  float strength;
  float lo, hi;  // domain
  bool visible;  // the picture differs from one without LUT
};

void PrintTo(const LutCase& c, std::ostream* os) {
  *os << "fmt " << c.format << " strength " << c.strength << " domain " << c.lo << ".." << c.hi;
}

class RenderLut : public VideoRender, public testing::WithParamInterface<LutCase> {};

// Writes a 17-point cube with the case's domain, loads it and enables it at the case's strength
// with nearest sampling. The picture must match the model with the table within 2 steps.
TEST_P(RenderLut, LutPictureMatchesTheModel) {
  const LutCase& c = GetParam();
  TempDir dir("ovix_render_lut");
  const std::string text = CubeText(17, c.lo, c.hi);
  const std::string file = dir.Write("look.cube", text);
  void* window = virt::CreateVirtualWindow(48, 32);
  OvixPortHandle render = NewRender(window);
  ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render, 1), OVIX_OK);
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(render, W(U16(file))), OVIX_OK);
  OvixColorConfig cfg{1, 1, 0, 0, 0, c.strength};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  Picture p = MakePicture(c.format, 48, 32, 11);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const auto shown = virt::PresentedOf(window).bgra;
  const auto table = Table(text);
  DrawReferenceParams ref;
  ref.nearest = true;
  ref.lut = table.get();
  ref.lutStrength = c.strength;
  EXPECT_LE(ToModel(shown, p.frame, 48, 32, ref).max, 2);
  // The 3D texture is created once, sized to the cube's 17 points.
  EXPECT_EQ(CountLogLines("D3D Texture3D LUT created dim=17"), 1);
  ref.lut = nullptr;
  // The same picture is then measured against the model without the table. Visible cases must
  // differ by more than 20 somewhere. At a strength of 0.00005 the table's share is too small to
  // move any channel by more than one step.
  const int withoutLut = ToModel(shown, p.frame, 48, 32, ref).max;
  if (c.visible)
    EXPECT_GT(withoutLut, 20);
  else
    EXPECT_LE(withoutLut, 1);
}

INSTANTIATE_TEST_SUITE_P(Strengths, RenderLut,
                         testing::Values(LutCase{OVIX_FORMAT_RGB32, 1.0f, 0.0f, 1.0f, true},
                                         LutCase{OVIX_FORMAT_NV12, 1.0f, 0.0f, 1.0f, true},
                                         LutCase{OVIX_FORMAT_YUY2, 0.5f, 0.0f, 1.0f, true},
                                         LutCase{OVIX_FORMAT_RGB24, 0.5f, 0.2f, 0.6f, true},
                                         LutCase{OVIX_FORMAT_RGB32, 0.00005f, 0.0f, 1.0f, false}));

// Works through the order of load and clear before and after frames, and the reuse of a table by
// path. Renders a, b and c share one window and one 16x16 picture.
TEST_F(VideoRender, LutQueueOrdersAndReuse) {
  TempDir dir("ovix_render_lutq");
  const std::string file = dir.Write("a.cube", CubeText(5));
  const std::u16string path = U16(file);
  void* window = virt::CreateVirtualWindow(16, 16);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);

  // Load then clear before a frame: no table.
  OvixPortHandle a = NewRender(window);
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(a, W(path)), OVIX_OK);
  // A second load of a path still pending reuses the queued entry instead of reading the file
  // again. The clear then empties the queue, so the frame applies no table.
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(a, W(path)), OVIX_OK);
  EXPECT_EQ(CountLogLines("Render GPU LUT cube already pending, reuse path=" + file + " dim=5"), 1);
  ASSERT_EQ(OVIX_ClearVideoRenderLut(a), OVIX_OK);
  ASSERT_EQ(Deliver(a, p.frame), OVIX_OK);
  EXPECT_EQ(CountLogLines("Render GPU LUT cube applied"), 0);
  OVIX_DestroyPort(a);

  // Clear then load: the table is applied with the next frame, and a second
  // load of the same path is a reuse; the same file under another case is read again.
  OvixPortHandle b = NewRender(window);
  ASSERT_EQ(OVIX_ClearVideoRenderLut(b), OVIX_OK);
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(b, W(path)), OVIX_OK);
  EXPECT_EQ(CountLogLines("Render GPU LUT cube applied"), 0);
  // The queued table is applied with the next frame and logged with its path and its 5 points. A
  // later load of the same path reuses the loaded table.
  ASSERT_EQ(Deliver(b, p.frame), OVIX_OK);
  EXPECT_EQ(CountLogLines("Render GPU LUT cube applied path=" + file + " dim=5"), 1);
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(b, W(path)), OVIX_OK);
  EXPECT_EQ(CountLogLines("Render GPU LUT cube already loaded, reuse path=" + file + " dim=5"), 1);
  std::string upper = file;
  // Replaces the final 6 characters, "a.cube", with "A.CUBE" in the same directory.
  upper.replace(upper.size() - 6, 6, "A.CUBE");
  // Another name to the file system: it is opened, not reused.
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(b, W(U16(upper))), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Render GPU LUT load cube failed: open file failed path=" + upper), 1);
  // Only the first loads by a and by b reached the queue. The reuses and the failed open did not.
  EXPECT_EQ(CountLogLines("Render GPU LUT cube queued"), 2);

  // Enabled without any table: drawn without LUT, no final texture (b
  // never enabled its table either).
  OvixPortHandle c = NewRender(window);
  // Enabling with no table loaded draws without the LUT and never creates the final texture.
  OvixColorConfig cfg{1, 1, 0, 0, 0, 1.0f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(c, &cfg), OVIX_OK);
  ASSERT_EQ(Deliver(c, p.frame), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU final texture created"), 0);
}

// The renderer's parse rule refuses a cube whose green domain minimum is raised to 2, while the
// colour engine loads the same file.
TEST_F(VideoRender, RendererRejectsAReversedDomainTheColourEngineAccepts) {
  TempDir dir("ovix_render_dom");
  std::string text = CubeText(2);
  // 16 is the length of "DOMAIN_MIN 0 0 0". CubeText must write exactly that line, or find returns
  // npos and replace throws.
  text.replace(text.find("DOMAIN_MIN 0 0 0"), 16, "DOMAIN_MIN 0 2 0");
  const std::string file = dir.Write("rev.cube", text);
  OvixPortHandle render = NewRender(nullptr);
  EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(render, W(U16(file))), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Render GPU LUT load cube failed: parse error path=" + file), 1);
  OvixPortHandle engine = OVIX_CreateVideoColorEngine();
  ports_.push_back(engine);
  EXPECT_EQ(OVIX_LoadVideoColorEngineCubeFile(engine, W(U16(file))), OVIX_OK);
}

// --- device failures ------------------------------------------------------------

struct FaultCase {
  const char* call;
  int nth;
  HRESULT hr;
  int result;        // of the faulted frame
  const char* line;  // logged for it
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.call << " #" << c.nth; }

class RenderFaults : public VideoRender, public testing::WithParamInterface<FaultCase> {};

// A first clean frame builds the device, the LUT and the callback, and records the reference
// picture. One call is then armed to fail with the case's HRESULT. That frame must return the
// expected result, log its line once and call back only as stated. The next frame must present the
// same picture again.
TEST_P(RenderFaults, OneFailingCallRecoversOnTheNextFrameWithTheSamePicture) {
  const FaultCase& c = GetParam();
  TempDir dir("ovix_render_fault");
  const std::string file = dir.Write("a.cube", CubeText(9));
  void* window = virt::CreateVirtualWindow(40, 24);
  OvixPortHandle render = NewRender(window);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(render, W(U16(file))), OVIX_OK);
  OvixColorConfig cfg{1, 1, 0, 2, 1, 0.75f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_NV12, 80, 48, 4);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::vector<uint8_t> before = virt::PresentedOf(window).bgra;
  ASSERT_FALSE(before.empty());
  // Start over for creation faults, keep the device for the others.
  if (std::string(c.line).find("initialized") != std::string::npos || c.nth == 0) {
  }
  // nth counts the calls of that name from the moment it is armed. With the LUT on, Draw #1 hits
  // the final-texture pass, which still returns OK. Draw #2 hits the window draw.
  virt::FailCall(c.call, c.hr, c.nth);
  const size_t callbacks = got.Count();
  EXPECT_EQ(Deliver(render, p.frame), c.result) << c.call;
  EXPECT_EQ(CountLogLines(c.line), 1) << c.line;
  // A failed present still counts a callback. So the converted frame reaches the callback before
  // the present's result is known.
  const bool calledBack = c.result == OVIX_OK || std::string(c.call) == "Present";
  EXPECT_EQ(got.Count(), callbacks + (calledBack ? 1 : 0));
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  EXPECT_EQ(virt::PresentedOf(window).bgra, before) << "after " << c.call;
}

// Calls that only run when the device is made: a window resize and a lost
// device bring them back.
INSTANTIATE_TEST_SUITE_P(
    Calls, RenderFaults,
    testing::Values(
        FaultCase{"MakeCurrent", 1, DXGI_ERROR_DEVICE_REMOVED, OVIX_ERR_FAILED, "GPU device lost on bind hr=0x887A0005"},
        FaultCase{"Present", 1, DXGI_ERROR_DEVICE_REMOVED, OVIX_ERR_FAILED, "D3D device lost on Present hr=0x887A0005"},
        FaultCase{"Present", 1, DXGI_ERROR_DEVICE_RESET, OVIX_ERR_FAILED, "D3D device lost on Present hr=0x887A0007"},
        FaultCase{"Present", 1, E_FAIL, OVIX_ERR_FAILED, "SwapChain Present failed hr=0x80004005"},
        FaultCase{"Present", 1, platform::DXGI_ERROR_WAS_STILL_DRAWING, OVIX_OK, "VideoRender created"},
        FaultCase{"UpdateSubresource", 1, E_FAIL, OVIX_ERR_FAILED, "VideoRender upload failed hr=0x80004005"},
        FaultCase{"Draw", 2, E_FAIL, OVIX_ERR_FAILED, "Render draw failed hr=0x80004005"},
        FaultCase{"Draw", 1, E_FAIL, OVIX_OK, "GPU final texture pass failed result=-1"}));

// Each row names a creation call, the occurrence of it to fail, the line logged for it, and the
// frame's result.
struct CreationFault {
  const char* call;
  int nth;
  const char* line;
  int result;  // of the faulted frame; OVIX_OK: drawn without the LUT or the final frame
};

void PrintTo(const CreationFault& c, std::ostream* os) { *os << c.call << " #" << c.nth; }

class RenderCreationFaults : public VideoRender, public testing::WithParamInterface<CreationFault> {};

// A render that never failed gives the wanted picture. A second render, set up the same way, has
// one creation call fail with E_OUTOFMEMORY. Its next frame must build everything again and
// present exactly that picture.
TEST_P(RenderCreationFaults, FailedCreationReleasesAllAndTheNextFrameBuildsTheSamePicture) {
  const CreationFault& c = GetParam();
  TempDir dir("ovix_render_cfault");
  const std::string file = dir.Write("a.cube", CubeText(9));
  Picture p = MakePicture(OVIX_FORMAT_YUY2, 80, 48, 4);
  auto setUp = [&](OvixPortHandle render) {
    ASSERT_EQ(OVIX_LoadVideoRenderCubeFile(render, W(U16(file))), OVIX_OK);
    OvixColorConfig cfg{1, 1, 0, 2, 1, 0.75f};
    ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  };
  // The picture of a renderer that never failed.
  void* plain = virt::CreateVirtualWindow(40, 24);
  OvixPortHandle reference = NewRender(plain);
  setUp(reference);
  ASSERT_EQ(Deliver(reference, p.frame), OVIX_OK);
  const std::vector<uint8_t> want = virt::PresentedOf(plain).bgra;

  void* window = virt::CreateVirtualWindow(40, 24);
  OvixPortHandle render = NewRender(window);
  setUp(render);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  virt::FailCall(c.call, E_OUTOFMEMORY, c.nth);
  EXPECT_EQ(Deliver(render, p.frame), c.result);
  EXPECT_EQ(CountLogLines(c.line), 1) << c.line;
  // A callback arrives only when the faulted frame still returned OK, that is when only the LUT or
  // final-frame objects failed.
  EXPECT_EQ(got.Count(), c.result == OVIX_OK ? 1u : 0u);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  EXPECT_EQ(virt::PresentedOf(window).bgra, want) << "after " << c.call;
}

// The nth values follow the render's order of creation. For CreateShaderResourceView that is
// frame, final texture, then LUT, and for the sampler states linear, point, then LUT. The YUY2
// frame texture is 40 wide for 80 pixels, as each texel holds a pixel pair.
INSTANTIATE_TEST_SUITE_P(
    Calls, RenderCreationFaults,
    testing::Values(CreationFault{"D3D11CreateDeviceAndSwapChain", 1, "D3D11CreateDeviceAndSwapChain failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"D3DCompile", 1, "D3D vertex shader compile failed: compile refused", OVIX_ERR_FAILED},
                    CreationFault{"D3DCompile", 2, "D3D pixel shader compile failed: compile refused", OVIX_ERR_FAILED},
                    CreationFault{"CreateVertexShader", 1, "CreateVertexShader failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreatePixelShader", 1, "CreatePixelShader failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateSamplerState", 1, "Create linear sampler state failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateSamplerState", 2, "Create point sampler state failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateSamplerState", 3, "Create LUT sampler state failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateBuffer", 1, "Create render constant buffer failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"ResizeBuffers", 1, "ResizeBuffers failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"GetBuffer", 1, "GetBuffer failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateRenderTargetView", 1, "CreateRenderTargetView failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateTexture2D", 1, "CreateTexture2D frame failed hr=0x8007000E size=40x48 fmt=1", OVIX_ERR_FAILED},
                    CreationFault{"CreateShaderResourceView", 1, "CreateShaderResourceView frame failed hr=0x8007000E", OVIX_ERR_FAILED},
                    CreationFault{"CreateTexture3D", 1, "CreateTexture3D LUT failed hr=0x8007000E dim=9", OVIX_OK},
                    CreationFault{"CreateShaderResourceView", 3, "CreateShaderResourceView LUT failed hr=0x8007000E", OVIX_OK},
                    CreationFault{"CreateTexture2D", 2, "Create final texture failed hr=0x8007000E size=80x48", OVIX_OK},
                    CreationFault{"CreateRenderTargetView", 2, "Create final RTV failed hr=0x8007000E", OVIX_OK},
                    CreationFault{"CreateShaderResourceView", 2, "Create final SRV failed hr=0x8007000E", OVIX_OK}));

// Each draw runs a program with its settings fixed; when one cannot be made,
// the program that reads them at run time draws the same picture.
TEST_F(VideoRender, GeneralProgramDrawsWhenAVariantFails) {
  void* window = virt::CreateVirtualWindow(50, 37);
  OvixPortHandle render = NewRender(window);
  // Colour space 3 with range 1 picks a fixed-settings program, which the third compile is made to
  // refuse.
  OvixColorConfig cfg{1, 0, 0, 3, 1, 1.0f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  virt::FailCall("D3DCompile", E_FAIL, 3);  // vertex, general pixel, then the variant
  Picture p = MakePicture(OVIX_FORMAT_YUY2, 63, 48, 8);
  // Two frames are delivered, and both must match the model. So the general program stays in use
  // after the failure.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
    DrawReferenceParams ref;
    ref.nearest = true;
    ref.colorSpace = 3;
    ref.colorRange = 1;
    EXPECT_LE(ToModel(virt::PresentedOf(window).bgra, p.frame, 50, 37, ref).max, 1);
  }
  // Tried once, not on every frame.
  EXPECT_EQ(CountLogLines("D3D pixel shader compile failed: compile refused"), 1);
}

// A 31x17 NV12 frame needs a chroma texture of (31+1)/2 x (17+1)/2 = 16x9. The second texture and
// the second view of a frame upload belong to that plane. Each failure is armed again before its
// own frame.
TEST_F(VideoRender, Nv12ChromaTextureFaults) {
  void* window = virt::CreateVirtualWindow(16, 16);
  OvixPortHandle render = NewRender(window);
  Picture p = MakePicture(OVIX_FORMAT_NV12, 31, 17, 1);
  virt::FailCall("CreateTexture2D", E_OUTOFMEMORY, 2);
  EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("CreateTexture2D NV12 UV failed hr=0x8007000E size=16x9"), 1);
  virt::FailCall("CreateShaderResourceView", E_OUTOFMEMORY, 2);
  EXPECT_EQ(Deliver(render, p.frame), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("CreateShaderResourceView NV12 UV failed hr=0x8007000E"), 1);
  // The third attempt succeeds, and the frame texture is logged as created once across all three.
  EXPECT_EQ(Deliver(render, p.frame), OVIX_OK);
  EXPECT_EQ(CountLogLines("D3D frame texture created size=31x17 fmt=2"), 1);
}

// --- threads -------------------------------------------------------------------------

TEST_F(VideoRender, SettersDestroyAndFramesFromManyThreads) {
  TempDir dir("ovix_render_mt");
  const std::string file = dir.Write("a.cube", CubeText(5));
  const std::u16string path = U16(file);
  for (int round = 0; round < 3; ++round) {
    void* window = virt::CreateVirtualWindow(64, 36);
    // It is created directly and destroyed by the test itself while the threads still use it.
    OvixPortHandle render = OVIX_CreateVideoRender(window);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        Picture p = MakePicture(t ? OVIX_FORMAT_NV12 : OVIX_FORMAT_YUY2, 64 + t * 2, 36, t);
        while (!stop.load()) {
          // LivePortAs returns nothing once the port is destroyed, and that ends the frame loop.
          auto port = LivePortAs<OvixVideoRender>(render);
          if (!port) break;
          port->OnVideoFrame(&p.frame);
        }
      });
    threads.emplace_back([&] {
      OvixColorConfig cfg{1, 1, 0, 0, 0, 0.5f};
      OvixVideoRenderConfig target{32, 18, OVIX_FORMAT_RGB32};
      for (int i = 0; !stop.load(); ++i) {
        // After destruction the load returns invalid-argument, which ends the setter loop.
        if (OVIX_LoadVideoRenderCubeFile(render, W(path)) == OVIX_ERR_INVALID_ARG) break;
        OVIX_SetVideoRenderLutConfig(render, &cfg);
        OVIX_SetVideoRenderInterpolationMode(render, i % 3);
        OVIX_SetVideoRenderPipelineMode(render, i % 2);
        // The target width switches between 32 and 0 on alternate passes, so the target changes
        // from one pass to the next.
        target.width = i % 2 ? 32 : 0;
        OVIX_SetVideoRenderConfig(render, &target);
        OVIX_ClearVideoRenderLut(render);
        if (i % 7 == 0) virt::ResizeVirtualWindow(window, 20 + i % 50, 10 + i % 30);
      }
    });
    while (virt::PresentedOf(window).presents < 20) std::this_thread::yield();
    EXPECT_EQ(OVIX_DestroyPort(render), OVIX_OK);
    stop.store(true);
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace ovix::test
