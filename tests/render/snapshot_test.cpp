// Snapshots of the video render on virtual windows: BMP files checked field
// by field and pixel by pixel, JPEG files decoded by libjpeg-turbo and read
// by ffprobe, the GPU final frame with its LUT against the CPU model, the
// fall-back to the stored frame, the argument checks, every encoder step
// failing, and snapshots taken while frames flow on another thread.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/port_registry.h"
#include "ovixcapture.h"
#include "platform/base/hresult.h"
#include "platform/base/media_runtime.h"
#include "platform/base/sys.h"
#include "platform/raster/image_encoder.h"
#include "platform/virtual/control.h"
#include "render/bgra_convert.h"
#include "render/render_test_support.h"
#include "render/shader_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "video/cube_lut.h"
#include "video/cube_parser.h"

namespace ovix::test {
namespace {

using Snapshot = RenderFixture;

// The API takes UTF-16 paths, so test paths are converted from UTF-8 here.
std::u16string U16(const std::string& s) {
  std::u16string out;
  sys::Utf8ToUtf16(s, out);
  return out;
}

// The tests pass format 1 for a BMP and 2 for a JPEG; the file name plays no part in the choice.
int Save(OvixPortHandle render, const std::string& path, int format) {
  const std::u16string p = U16(path);
  return OVIX_SaveVideoRenderSnapshot(render, reinterpret_cast<const OvixWChar*>(p.c_str()), format);
}

// A missing file reads as an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened to 32 bits before the shift by 24, so a set high bit never passes
  // through signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The expected picture, from the converter the renderer uses; the resize trims the result to
// packed w x h x 4 bytes.
std::vector<uint8_t> Bgra(const OvixVideoFrame& frame) {
  std::vector<uint8_t> out;
  EXPECT_EQ(ConvertFrameToBgra(&frame, out), OVIX_OK);
  out.resize(static_cast<size_t>(frame.width) * frame.height * 4);
  return out;
}

// Reads a 24-bit BMP written by the renderer, checking every header field
// and the row padding; the pixels as B, G, R, 255 rows, top first.
std::vector<uint8_t> ReadBmp(const std::string& path, int w, int h) {
  const std::vector<uint8_t> b = ReadAll(path);
  // BMP rows are padded to a multiple of four bytes: a width of 33 gives 99 bytes, padded to 100.
  const uint32_t row = (3u * w + 3u) & ~3u;
  const uint32_t image = row * h;
  // A 14-byte file header plus a 40-byte info header come before the pixels.
  EXPECT_EQ(b.size(), 54u + image);
  if (b.size() != 54u + image) return {};
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(Le32(b, 2), 54u + image);  // bfSize
  EXPECT_EQ(Le32(b, 6), 0u);           // reserved
  EXPECT_EQ(Le32(b, 10), 54u);         // bfOffBits
  EXPECT_EQ(Le32(b, 14), 40u);         // biSize
  EXPECT_EQ(static_cast<int32_t>(Le32(b, 18)), w);
  EXPECT_EQ(static_cast<int32_t>(Le32(b, 22)), h);  // positive: bottom-up
  EXPECT_EQ(Le16(b, 26), 1u);
  EXPECT_EQ(Le16(b, 28), 24u);
  EXPECT_EQ(Le32(b, 30), 0u);  // BI_RGB
  EXPECT_EQ(Le32(b, 34), image);
  // Both resolution fields must hold 2835, and the next two fields, colours used and important,
  // must be zero.
  EXPECT_EQ(Le32(b, 38), 2835u);
  EXPECT_EQ(Le32(b, 42), 2835u);
  EXPECT_EQ(Le32(b, 46), 0u);
  EXPECT_EQ(Le32(b, 50), 0u);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // File rows run bottom-up, so output row y reads file row h - 1 - y.
    const uint8_t* src = &b[54 + static_cast<size_t>(row) * (h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &px[(static_cast<size_t>(y) * w + x) * 4];
      d[0] = src[3 * x];
      d[1] = src[3 * x + 1];
      d[2] = src[3 * x + 2];
      d[3] = 255;
    }
    // Every padding byte after the 3w pixel bytes must be zero.
    for (uint32_t pad = 3u * w; pad < row; ++pad) EXPECT_EQ(src[pad], 0) << "padding of row " << y;
  }
  return px;
}

// Width, height and codec as ffprobe reads the file ("mjpeg,64,48").
std::string Probe(const std::string& path) {
  // The command merges stderr into stdout, so an ffprobe error ends up in the compared string
  // rather than passing silently.
  const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of "
                          "csv=p=0 '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// B, G, R of the largest difference, alpha ignored.
int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // A size mismatch returns 1000, beyond any 8-bit difference, so an empty ReadBmp result can
  // never pass a comparison with 0.
  if (a.size() != b.size()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i)
    if (i % 4 != 3) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (i % 4 != 3) {
      const double d = double(a[i]) - double(b[i]);
      sum += d * d;
      ++n;
    }
  // Identical pictures return 99 instead of infinity; a mean squared error of 1 gives 10 *
  // log10(65025), about 48.1 dB.
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / (sum / n));
}


// A renderer drawing through the final texture with an enabled LUT.
void EnableLut(OvixPortHandle render, TempDir& dir, std::shared_ptr<const OvixRenderLutData>* table) {
  // The table holds 9 points a side.
  const std::string text = CubeText(9);
  const std::string file = dir.Write("look.cube", text);
  const std::u16string p = U16(file);
  EXPECT_EQ(OVIX_LoadVideoRenderCubeFile(render, reinterpret_cast<const OvixWChar*>(p.c_str())), OVIX_OK);
  // This differs from the disabled config in LutLoadedButNotEnabledUsesTheStoredFrame only in its
  // second field.
  OvixColorConfig cfg{1, 1, 0, 0, 0, 1.0f};
  EXPECT_EQ(OVIX_SetVideoRenderLutConfig(render, &cfg), OVIX_OK);
  // The same text is parsed under the renderer's domain rule and built into the render LUT, so the
  // model uses the very table the renderer loaded.
  if (table) {
    CubeParseResult parsed;
    EXPECT_TRUE(ParseCube(text.c_str(), CubeDomainRule::kRenderer, parsed));
    *table = BuildRenderLut(parsed);
  }
}

// --- nothing to save, bad arguments -----------------------------------------------

TEST_F(Snapshot, BeforeAnyFrameNothingIsAvailable) {
  TempDir dir("ovix_snap");
  // No frame has been delivered yet: the save fails, logs one line and writes no file.
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(32, 32));
  const std::string path = dir.File("a.bmp");
  EXPECT_EQ(Save(render, path, 1), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Snapshot failed: no rendered frame is available"), 1);
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(Snapshot, RenderWithoutWindowNeverStoresAFrame) {
  TempDir dir("ovix_snap");
  // With no window, the frame callback still gets the frame but nothing is stored for a snapshot.
  OvixPortHandle render = NewRender(nullptr);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 8, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  ASSERT_EQ(got.Count(), 1u);
  EXPECT_EQ(Save(render, dir.File("a.bmp"), 1), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Snapshot failed: no rendered frame is available"), 1);
}

TEST_F(Snapshot, BadArgumentsAreRefusedWithoutALogLine) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(16, 16));
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  // A valid port of another kind, which the snapshot call must refuse.
  OvixPortHandle crop = OVIX_CreateVideoCrop();
  ASSERT_NE(crop, nullptr);
  const std::string path = dir.File("a.bmp");
  const char16_t empty[] = u"";
  const std::u16string good = U16(path);
  const auto* w = reinterpret_cast<const OvixWChar*>(good.c_str());
  // Format 3, 0 and -1 are refused; so are a null or empty path, the crop port and a null port,
  // with no log line and no file.
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(render, w, 3), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(render, w, 0), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(render, w, -1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(render, nullptr, 1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(render, reinterpret_cast<const OvixWChar*>(empty), 1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(crop, w, 1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_SaveVideoRenderSnapshot(nullptr, w, 1), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_DestroyPort(crop), OVIX_OK);
  EXPECT_EQ(CountLogLines("Snapshot"), 0);
  EXPECT_FALSE(std::ifstream(path).good());
}

// --- the stored frame as BMP --------------------------------------------------------

enum class Strides { Given, Zero, Negative, Padded };

struct StoredCase {
  int32_t format;
  int w, h;
  Strides strides;
  bool chromaAfterLuma;  // NV12: data[1] null
};

void PrintTo(const StoredCase& c, std::ostream* os) {
  *os << "fmt " << c.format << " " << c.w << "x" << c.h << " strides " << int(c.strides)
      << (c.chromaAfterLuma ? " chroma after luma" : "");
}

// A frame with the strides of the case; the picture itself stays the same.
Picture WithStrides(const StoredCase& c, uint32_t seed) {
  Picture p = MakePicture(c.format, c.w, c.h, seed);
  if (c.strides == Strides::Padded) {
    // Each row followed by 8 bytes of junk, which must not reach the file.
    const int row = p.frame.stride[0];
    const bool nv12 = c.format == OVIX_FORMAT_NV12;
    const size_t luma = static_cast<size_t>(row) * c.h;
    // Each row is followed by 8 bytes of 0xA5, and NV12 chroma is copied unchanged after the luma
    // block.
    std::vector<uint8_t> padded(static_cast<size_t>(row + 8) * c.h + (nv12 ? p.bytes.size() - luma : 0), 0xA5);
    for (int y = 0; y < c.h; ++y) std::memcpy(&padded[static_cast<size_t>(row + 8) * y], &p.bytes[static_cast<size_t>(row) * y], row);
    if (nv12) std::memcpy(&padded[static_cast<size_t>(row + 8) * c.h], &p.bytes[luma], p.bytes.size() - luma);
    p.bytes = std::move(padded);
    p.frame.data[0] = p.bytes.data();
    p.frame.stride[0] = row + 8;
    // Chroma no longer starts at row * h, so data[1] must point at its new place.
    if (nv12) p.frame.data[1] = p.bytes.data() + static_cast<size_t>(row + 8) * c.h;
  } else if (c.strides != Strides::Given) {
    // The expected picture is built by the same converter from the same strides, so these cases
    // check that the renderer's copy treats zero and negative strides as that converter does.
    const int32_t s = c.strides == Strides::Zero ? 0 : -4;
    p.frame.stride[0] = s;
    if (c.format == OVIX_FORMAT_NV12) p.frame.stride[1] = s;
  }
  // NV12 chroma must then be found after the luma.
  if (c.chromaAfterLuma) p.frame.data[1] = nullptr;
  return p;
}

class StoredFrame : public Snapshot, public testing::WithParamInterface<StoredCase> {};

TEST_P(StoredFrame, BmpHoldsTheLastDrawnFrame) {
  const StoredCase& c = GetParam();
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(40, 30));
  // A larger frame of another format first: the copy is replaced and its
  // buffers reused.
  Picture before = MakePicture(OVIX_FORMAT_NV12, 64, 48, 99);
  ASSERT_EQ(Deliver(render, before.frame), OVIX_OK);
  Picture p = WithStrides(c, 5);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  // The expectation is taken before the caller's buffer is wiped below.
  const std::vector<uint8_t> want = Bgra(p.frame);
  // Overwritten after the draw: the snapshot shows the renderer's copy.
  std::memset(p.bytes.data(), 0, p.bytes.size());

  const std::string path = dir.File("shot.png");  // the name has no say in the file type
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  const std::vector<uint8_t> got = ReadBmp(path, c.w, c.h);
  // Exact equality: the stored-frame path adds no filtering.
  EXPECT_EQ(MaxDiff(got, want), 0);
  EXPECT_EQ(CountLogLines("Snapshot saved path=" + path + " size=" + std::to_string(c.w) + "x" +
                          std::to_string(c.h) + " fmt=1"),
            1);
  EXPECT_EQ(Probe(path), "bmp," + std::to_string(c.w) + "," + std::to_string(c.h));
  // No LUT is enabled, so the stored frame is used and the GPU is never read.
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame"), 0);
}

// Odd and even widths, given, zero, negative and padded strides, and NV12 with chroma found either
// through data[1] or after the luma.
INSTANTIATE_TEST_SUITE_P(
    Formats, StoredFrame,
    testing::Values(StoredCase{OVIX_FORMAT_RGB32, 33, 17, Strides::Given, false},
                    StoredCase{OVIX_FORMAT_RGB24, 33, 17, Strides::Given, false},
                    StoredCase{OVIX_FORMAT_YUY2, 33, 17, Strides::Given, false},
                    StoredCase{OVIX_FORMAT_NV12, 33, 17, Strides::Given, false},
                    StoredCase{OVIX_FORMAT_NV12, 32, 17, Strides::Given, true},
                    StoredCase{OVIX_FORMAT_RGB32, 33, 17, Strides::Zero, false},
                    StoredCase{OVIX_FORMAT_RGB24, 31, 9, Strides::Negative, false},
                    StoredCase{OVIX_FORMAT_YUY2, 34, 9, Strides::Zero, false},
                    StoredCase{OVIX_FORMAT_NV12, 32, 17, Strides::Zero, true},
                    StoredCase{OVIX_FORMAT_NV12, 32, 17, Strides::Negative, true},
                    StoredCase{OVIX_FORMAT_RGB24, 33, 17, Strides::Padded, false},
                    StoredCase{OVIX_FORMAT_NV12, 33, 17, Strides::Padded, false}));

// --- JPEG -----------------------------------------------------------------------------

TEST_F(Snapshot, JpegDecodesCloseToThePicture) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(64, 48));
  // Smooth, as photographs are: JPEG is judged on what it is made for.
  const int w = 65, h = 47;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* d = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Gradients stay in byte range: blue reaches 232, green 214 and red falls to 26.
      d[0] = static_cast<uint8_t>(40 + 3 * x);
      d[1] = static_cast<uint8_t>(30 + 4 * y);
      d[2] = static_cast<uint8_t>(200 - 2 * x - y);
      d[3] = 255;
    }
  OvixVideoFrame f{};
  f.data[0] = px.data();
  f.stride[0] = 4 * w;
  f.width = w;
  f.height = h;
  f.format = OVIX_FORMAT_RGB32;
  ASSERT_EQ(Deliver(render, f), OVIX_OK);
  const std::string path = dir.File("shot.bmp");
  ASSERT_EQ(Save(render, path, 2), OVIX_OK);
  EXPECT_EQ(CountLogLines("Snapshot saved path=" + path + " size=65x47 fmt=2"), 1);
  EXPECT_EQ(Probe(path), "mjpeg,65,47");

  std::vector<uint8_t> file = ReadAll(path);
  ASSERT_GT(file.size(), 2u);
  // Every JPEG file begins with the start-of-image marker FF D8.
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  tjhandle d = tjInitDecompress();
  ASSERT_NE(d, nullptr);
  int jw = 0, jh = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, file.data(), file.size(), &jw, &jh, &sub, &cs), 0);
  EXPECT_EQ(jw, w);
  EXPECT_EQ(jh, h);
  std::vector<uint8_t> got(static_cast<size_t>(w) * h * 4);
  // BGRX output matches the B, G, R, X layout of px; both checks below ignore the fourth byte.
  ASSERT_EQ(tjDecompress2(d, file.data(), file.size(), got.data(), w, 4 * w, h, TJPF_BGRX, 0), 0);
  tjDestroy(d);
  // At least 32 dB overall and no channel off by more than 24.
  EXPECT_GT(Psnr(got, px), 32.0);
  EXPECT_LE(MaxDiff(got, px), 24);
}

// --- pipelines -------------------------------------------------------------------------

TEST_F(Snapshot, PipelineZeroShowsTheFrameAfterTheTargetConversion) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(50, 40));
  // Pipeline 0 with a 37 x 21 NV12 target: the callback gets the converted frame, and the snapshot
  // must match it exactly at that size.
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render, 0), OVIX_OK);
  OvixVideoRenderConfig target{37, 21, OVIX_FORMAT_NV12};
  ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &target), OVIX_OK);
  Received got;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, &Received::Hook, &got), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 64, 48, 3);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  ASSERT_EQ(got.Count(), 1u);
  const std::string path = dir.File("shot.bmp");
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  EXPECT_EQ(MaxDiff(ReadBmp(path, 37, 21), Bgra(got.copies[0].frame)), 0);
}

TEST_F(Snapshot, FinalFrameWithLutIsReadBackFromTheGpu) {
  TempDir dir("ovix_snap");
  // A window of another size: the final frame has the frame's size.
  void* window = virt::CreateVirtualWindow(50, 41);
  OvixPortHandle render = NewRender(window);
  std::shared_ptr<const OvixRenderLutData> table;
  EnableLut(render, dir, &table);
  Picture p = MakePicture(OVIX_FORMAT_NV12, 48, 32, 11);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::string path = dir.File("shot.bmp");
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  // The final frame has the frame's size, 48 x 32, not the window's 50 x 41.
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame size=48x32"), 1);
  EXPECT_EQ(CountLogLines("Snapshot saved path=" + path + " size=48x32 fmt=1"), 1);
  const std::vector<uint8_t> got = ReadBmp(path, 48, 32);
  DrawReferenceParams ref;
  ref.nearest = true;
  ref.colorSpace = 1;
  ref.lut = table.get();
  // Point sampling, BT.601 (colour space 1 falls to the last branch) and limited range; alpha is
  // skipped because the BMP has none; within 2 steps.
  EXPECT_LE(ToModel(got, p.frame, 48, 32, ref, false).max, 2);
  ref.lut = nullptr;
  // Without the table the model differs by more than 20, which proves the snapshot carries the
  // LUT.
  EXPECT_GT(ToModel(got, p.frame, 48, 32, ref, false).max, 20);  // the LUT shows
}

// With the LUT and the GPU overlay on, the snapshot holds both: the model's
// LUT picture, and an opaque rectangle outline drawn over it.
TEST_F(Snapshot, FinalFrameHoldsTheLutAndTheOverlay) {
  TempDir dir("ovix_snap");
  void* window = virt::CreateVirtualWindow(50, 41);
  OvixPortHandle render = NewRender(window);
  std::shared_ptr<const OvixRenderLutData> table;
  EnableLut(render, dir, &table);
  OvixOsdItem rect{};
  rect.id = 7;
  rect.visible = 1;
  rect.x = 10;
  rect.y = 8;
  rect.width = 20;
  rect.height = 12;
  // An outline 2 pixels thick around a 20 x 12 rectangle at (10, 8).
  rect.size = 2;
  rect.color = 0xFF00FF00;  // opaque green
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render, &rect), OVIX_OK);
  Picture p = MakePicture(OVIX_FORMAT_NV12, 48, 32, 12);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::string path = dir.File("both.bmp");
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  const std::vector<uint8_t> got = ReadBmp(path, 48, 32);
  DrawReferenceParams ref;
  ref.nearest = true;
  ref.colorSpace = 1;
  ref.lut = table.get();
  std::vector<uint8_t> want = ReferenceDraw(p.frame, 48, 32, ref);
  for (int y = 8; y < 20; ++y)
    for (int x = 10; x < 30; ++x) {
      // Rows 8-9 and 18-19 and columns 10-11 and 28-29 of the rectangle form the outline; the
      // inside keeps the LUT picture.
      const bool edge = y < 10 || y >= 18 || x < 12 || x >= 28;
      if (!edge) continue;
      uint8_t* px = &want[(static_cast<size_t>(y) * 48 + x) * 4];
      // Green as B, G, R; alpha is not compared.
      px[0] = 0;
      px[1] = 255;
      px[2] = 0;
    }
  int worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(got[i] - want[i]));
  EXPECT_LE(worst, 2);
}

TEST_F(Snapshot, LutLoadedButNotEnabledUsesTheStoredFrame) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(50, 41));
  EnableLut(render, dir, nullptr);
  // The same table with only the second field cleared; the pipeline mode stays 1, yet the stored
  // frame is saved, exactly the RGB32 bytes.
  OvixColorConfig off{1, 0, 0, 0, 0, 1.0f};
  ASSERT_EQ(OVIX_SetVideoRenderLutConfig(render, &off), OVIX_OK);
  ASSERT_EQ(OVIX_GetVideoRenderPipelineMode(render), 1);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 48, 32, 11);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::string path = dir.File("shot.bmp");
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame"), 0);
  EXPECT_EQ(MaxDiff(ReadBmp(path, 48, 32), Bgra(p.frame)), 0);
}

struct ReadBackFault {
  const char* call;
  const char* line;
};

void PrintTo(const ReadBackFault& c, std::ostream* os) { *os << c.call; }

class FinalFrameFault : public Snapshot, public testing::WithParamInterface<ReadBackFault> {};

TEST_P(FinalFrameFault, FallsBackToTheStoredFrame) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(50, 41));
  EnableLut(render, dir, nullptr);
  // An odd-width YUY2 frame, 47 pixels wide.
  Picture p = MakePicture(OVIX_FORMAT_YUY2, 47, 32, 12);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  // From here the named virtual call returns E_FAIL, which is logged as hr=0x80004005.
  virt::FailCall(GetParam().call, E_FAIL);
  const std::string path = dir.File("shot.bmp");
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  EXPECT_EQ(CountLogLines(GetParam().line), 1);
  EXPECT_EQ(CountLogLines("Snapshot GPU FinalFrame failed, fallback to CPU stored frame result=-1"), 1);
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame"), 0);
  // The fallback saves the stored frame exactly.
  EXPECT_EQ(MaxDiff(ReadBmp(path, 47, 32), Bgra(p.frame)), 0);
  // The device is fine afterwards: the next snapshot reads the GPU again.
  ASSERT_EQ(Save(render, path, 1), OVIX_OK);
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame size=47x32"), 1);
  // Delivery still succeeds after the failed read.
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
}

// One case fails the read-back map, the other binding the device.
INSTANTIATE_TEST_SUITE_P(Calls, FinalFrameFault,
                         testing::Values(ReadBackFault{"ReadBack", "Snapshot GPU final Map failed hr=0x80004005"},
                                         ReadBackFault{"MakeCurrent",
                                                       "Snapshot GPU device bind failed hr=0x80004005"}));

// --- writing the file ------------------------------------------------------------------

TEST_F(Snapshot, MissingFolderFailsToSave) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(16, 16));
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  // The folder does not exist, so the save fails and logs 0x80070002, the HRESULT form of
  // file-not-found.
  const std::string path = dir.Path() + "/missing/shot.bmp";
  EXPECT_EQ(Save(render, path, 1), OVIX_ERR_FAILED);
  EXPECT_EQ(CountLogLines("Snapshot save failed hr=0x80070002 path=" + path), 1);
  EXPECT_EQ(CountLogLines("Snapshot saved"), 0);
}

struct StepCase {
  const char* step;
  int format;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.step << " fmt " << c.format; }

// Every encoder step from the platform's list, each under both file formats.
std::vector<StepCase> AllSteps() {
  std::vector<StepCase> out;
  for (const char* step : platform::kImageEncoderSteps)
    for (int format : {1, 2}) out.push_back({step, format});
  return out;
}

class EncoderStep : public Snapshot, public testing::WithParamInterface<StepCase> {};

TEST_P(EncoderStep, FailingStepFailsTheSnapshot) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(16, 16));
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::string path = dir.File("shot.img");
  virt::FailCall(GetParam().step, E_FAIL);
  // The apartment depth before the call; a failing step must leave it unchanged.
  const int depth = platform::MediaRuntime::ApartmentDepth();
  EXPECT_EQ(Save(render, path, GetParam().format), OVIX_ERR_FAILED);
  EXPECT_EQ(platform::MediaRuntime::ApartmentDepth(), depth);
  EXPECT_EQ(CountLogLines("Snapshot save failed hr=0x80004005 path=" + path), 1);
  EXPECT_EQ(CountLogLines("Snapshot saved"), 0);
  // The step is used once per file: the next snapshot succeeds.
  EXPECT_EQ(Save(render, path, GetParam().format), OVIX_OK);
}

INSTANTIATE_TEST_SUITE_P(Steps, EncoderStep, testing::ValuesIn(AllSteps()));

TEST_F(Snapshot, ApartmentFailureAndApartmentsOfTheCaller) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(16, 16));
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 16, 16, 1);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const std::string path = dir.File("shot.bmp");
  // On a new thread: first outside any apartment, then inside a single-threaded one.
  std::thread([&] {
    // A thread outside any apartment: entered and left again.
    virt::FailCall("CoInitializeEx(MTA)", E_OUTOFMEMORY);
    EXPECT_EQ(Save(render, path, 1), OVIX_ERR_FAILED);
    EXPECT_EQ(platform::MediaRuntime::ApartmentDepth(), 0);
    // The second save enters and leaves the apartment again, ending at depth 0.
    EXPECT_EQ(Save(render, path, 1), OVIX_OK);
    EXPECT_EQ(platform::MediaRuntime::ApartmentDepth(), 0);
    // A thread in the single-threaded apartment keeps it.
    ASSERT_EQ(platform::MediaRuntime::InitializeApartment(), S_OK);
    EXPECT_EQ(Save(render, path, 2), OVIX_OK);
    // The caller's own apartment is kept: the depth is still 1 after the save.
    EXPECT_EQ(platform::MediaRuntime::ApartmentDepth(), 1);
    platform::MediaRuntime::UninitializeApartment();
  }).join();
  // One log line for the failed entry, and two saved lines for the BMP and JPEG saves that
  // succeeded.
  EXPECT_EQ(CountLogLines("Snapshot CoInitializeEx failed hr=0x8007000E"), 1);
  EXPECT_EQ(CountLogLines("Snapshot saved path=" + path), 2);
}

// --- threads -------------------------------------------------------------------------

TEST_F(Snapshot, SnapshotsFromAnotherThreadWhileFramesFlow) {
  TempDir dir("ovix_snap");
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(40, 30));
  EnableLut(render, dir, nullptr);
  Picture p = MakePicture(OVIX_FORMAT_NV12, 40, 30, 4);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  // The source thread delivers the same frame in a loop until stopped while the main thread takes
  // snapshots.
  std::thread source([&] {
    while (!stop.load()) {
      if (Deliver(render, p.frame) != OVIX_OK) ADD_FAILURE() << "frame failed";
      delivered.fetch_add(1);
    }
  });
  const std::string bmp = dir.File("shot.bmp"), jpg = dir.File("shot.jpg");
  const int kShots = 12;
  int ok = 0;
  // Even i saves a BMP, odd i a JPEG, so each file is written six times.
  for (int i = 0; i < kShots; ++i) ok += Save(render, i % 2 ? jpg : bmp, i % 2 ? 2 : 1) == OVIX_OK;
  stop.store(true);
  source.join();
  EXPECT_EQ(ok, kShots);
  // The LUT is enabled, so every one of the 12 snapshots reads the GPU's final frame.
  EXPECT_EQ(CountLogLines("Snapshot uses GPU FinalFrame size=40x30"), kShots);
  EXPECT_EQ(Probe(jpg), "mjpeg,40,30");
  EXPECT_EQ(Probe(bmp), "bmp,40,30");
  // The renderer still draws after the snapshots took its device.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(Deliver(render, p.frame), OVIX_OK);
}

}  // namespace
}  // namespace ovix::test
