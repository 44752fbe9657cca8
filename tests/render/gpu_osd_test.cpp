// The renderer's GPU overlay on virtual windows: the presented picture
// against the frame drawn by the CPU model with a CPU model of the overlay
// canvas blended over it; the command queue, its log lines and the pipeline
// mode; the single-line text layout; the exported calls' checks; and calls
// from several threads while frames flow.
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ovixcapture.h"
#include "platform/base/sys.h"
#include "platform/raster/text_rasteriser.h"
#include "platform/virtual/control.h"
#include "render/render_test_support.h"
#include "render/shader_reference.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ovix::test {
namespace {

using GpuOsd = RenderFixture;

// --- records -----------------------------------------------------------------

template <size_t N>
void SetText(OvixWChar (&field)[N], std::u16string_view text) {
  // The field is zeroed first and at most N-1 code units are copied, so it is always terminated
  // and longer text is cut.
  std::fill(std::begin(field), std::end(field), OvixWChar{0});
  std::copy_n(text.begin(), std::min(text.size(), N - 1), field);
}

// Each byte becomes one UTF-16 code unit, so only ASCII strings come through unchanged.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// size carries the line width. Zero colour, line width or opacity fields are left for the
// overlay's defaults, which Model mirrors.
OvixOsdItem Rect(int id, int layer, int x, int y, int w, int h, uint32_t color, int line = 0, float opacity = 1.0f) {
  OvixOsdItem r{};
  r.id = id;
  r.visible = 1;
  r.layer = layer;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  r.color = color;
  r.size = line;
  r.opacity = opacity;
  return r;
}

// Font size 20. A width or height of 0 asks for the overlay's default box.
OvixOsdItem Text(int id, int layer, int x, int y, const std::string& text, int w = 0, int h = 0) {
  OvixOsdItem r{};
  r.id = id;
  r.visible = 1;
  r.layer = layer;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  r.opacity = 1.0f;
  r.size = 20;
  SetText(r.text, U16(text));
  return r;
}

OvixOsdItem Image(int id, int layer, int x, int y, const std::string& path, int w = 0, int h = 0) {
  OvixOsdItem r{};
  r.id = id;
  r.visible = 1;
  r.layer = layer;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  r.opacity = 1.0f;
  SetText(r.imagePath, U16(path));
  return r;
}

// A test image: ARGB pixels, alpha in the top byte.
struct TestImage {
  int w = 0, h = 0;
  std::vector<uint32_t> argb;
};

// Every fourth pixel is opaque and the rest have alpha from 40 to 239, so scaling and opacity are
// checked on partly transparent pixels.
TestImage PatternImage(int w, int h) {
  TestImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) {
    const uint32_t a = i % 4 == 0 ? 255u : static_cast<uint32_t>(40 + (i * 37) % 200);
    img.argb.push_back(a << 24 | static_cast<uint32_t>((i * 91) % 256) << 16 | static_cast<uint32_t>((i * 53) % 256) << 8 |
                       static_cast<uint32_t>((i * 17) % 256));
  }
  return img;
}

// stb_image_write takes bytes in R, G, B, A order, so each ARGB word is split into that order,
// with rows of w*4 bytes.
bool WritePng(const std::string& path, const TestImage& img) {
  std::vector<uint8_t> rgba;
  for (uint32_t p : img.argb) {
    rgba.push_back(static_cast<uint8_t>(p >> 16));
    rgba.push_back(static_cast<uint8_t>(p >> 8));
    rgba.push_back(static_cast<uint8_t>(p));
    rgba.push_back(static_cast<uint8_t>(p >> 24));
  }
  return stbi_write_png(path.c_str(), img.w, img.h, 4, rgba.data(), img.w * 4) != 0;
}

// --- the CPU model of the overlay canvas ---------------------------------------

// An item as the overlay keeps it: the record with the overlay's defaults.
struct ModelItem {
  int kind;
  OvixOsdItem r;
};

// Applies the overlay's defaults to a record. Opacity that is not above 0 (zero, negative or NaN)
// becomes 1, which is why opacity 0 draws opaque. Colour 0 becomes opaque white, background 0
// becomes half-transparent black, line width defaults to 3 for rectangles and font size to 36
// otherwise, and the font face has its own default.
ModelItem Model(int kind, OvixOsdItem r) {
  if (!(r.opacity > 0.0f)) r.opacity = 1.0f;
  if (r.color == 0) r.color = 0xFFFFFFFFu;
  if (r.backColor == 0) r.backColor = 0x80000000u;
  if (r.size <= 0) r.size = kind == OVIX_OSD_RECT ? 3 : 36;
  if (r.fontName[0] == 0) SetText(r.fontName, u"Microsoft YaHei UI");
  return {kind, r};
}

struct Canvas {
  int w, h;
  std::vector<uint8_t> bgra;
  // The canvas starts fully transparent: all bytes zero.
  Canvas(int width, int height) : w(width), h(height), bgra(static_cast<size_t>(width) * height * 4, 0) {}

  // Mixes a colour into the pixel by a/255 with rounding. Alpha builds up as a + old*(255-a)/255:
  // a=255 replaces the pixel, and a=128 over an empty pixel leaves alpha 128.
  void Blend(int x, int y, int b, int g, int r, int a) {
    // Zero alpha leaves the pixel as it was, so a colour whose alpha byte is 0 draws nothing.
    if (a == 0) return;
    uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
    const int n = 255 - a;
    p[0] = static_cast<uint8_t>((b * a + p[0] * n + 127) / 255);
    p[1] = static_cast<uint8_t>((g * a + p[1] * n + 127) / 255);
    p[2] = static_cast<uint8_t>((r * a + p[2] * n + 127) / 255);
    p[3] = static_cast<uint8_t>(a + (p[3] * n + 127) / 255);
  }
  // Colour alpha times opacity clamped to [0,1], rounded: 255 at opacity 0.5 gives 128.
  static int Alpha(unsigned a, float opacity) { return static_cast<int>(a * std::clamp(opacity, 0.0f, 1.0f) + 0.5f); }
  // Clipped to the canvas; a bar with a non-positive size draws nothing. The colour word holds
  // blue in its low byte, then green and red, with alpha on top.
  void Bar(int x, int y, int bw, int bh, uint32_t c, float opacity) {
    if (bw <= 0 || bh <= 0) return;
    for (int row = std::max(y, 0); row < std::min(y + bh, h); ++row)
      for (int col = std::max(x, 0); col < std::min(x + bw, w); ++col)
        Blend(col, row, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, Alpha(c >> 24, opacity));
  }
};

using Images = std::map<std::string, TestImage>;

void DrawModel(Canvas& c, const ModelItem& m, const Images& images) {
  const OvixOsdItem& r = m.r;
  if (!r.visible) return;
  // A rectangle is four bars of line width L: top, bottom, left, right. They overlap at the
  // corners, and in a rectangle narrower than 2L they overlap across it, so partly transparent
  // pixels there are blended more than once.
  if (m.kind == OVIX_OSD_RECT) {
    const int L = r.size;
    c.Bar(r.x, r.y, r.width, L, r.color, r.opacity);
    c.Bar(r.x, r.y + r.height - L, r.width, L, r.color, r.opacity);
    c.Bar(r.x, r.y, L, r.height, r.color, r.opacity);
    c.Bar(r.x + r.width - L, r.y, L, r.height, r.color, r.opacity);
    return;
  }
  if (m.kind == OVIX_OSD_IMAGE) {
    std::string path;
    // Images come from the map by path. An unknown path, like a file that does not decode, draws
    // nothing.
    sys::Utf16ToUtf8(std::u16string(r.imagePath), path);
    auto it = images.find(path);
    if (it == images.end()) return;
    const TestImage& img = it->second;
    // A width or height of 0 takes the image's own size.
    const int dw = r.width > 0 ? r.width : img.w, dh = r.height > 0 ? r.height : img.h;
    for (int i = 0; i < dh; ++i)
      for (int j = 0; j < dw; ++j) {
        const int x = r.x + j, y = r.y + i;
        if (x < 0 || y < 0 || x >= c.w || y >= c.h) continue;
        // Nearest neighbour, clamped to the last pixel: a 7-wide image shown 31 wide reads column
        // 30*7/31 = 6 at j=30.
        const uint32_t p = img.argb[static_cast<size_t>(std::min(i * img.h / dh, img.h - 1)) * img.w +
                                    std::min(j * img.w / dw, img.w - 1)];
        c.Blend(x, y, p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF, Canvas::Alpha(p >> 24, r.opacity));
      }
    return;
  }
  const std::u16string text(r.text);
  // An empty text draws nothing at all, not even its box.
  if (text.empty()) return;
  // The default text box is 400x80.
  const int bw = r.width > 0 ? r.width : 400, bh = r.height > 0 ? r.height : 80;
  if (!r.transparent) c.Bar(r.x, r.y, bw, bh, r.backColor, r.opacity);
  const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int x1 = std::min(r.x + bw, c.w), y1 = std::min(r.y + bh, c.h);
  // A box wholly outside the canvas leaves nothing for the text to be drawn into.
  if (x0 >= x1 || y0 >= y1) return;
  // The line as the platform's text service lays it out, in the colour on
  // black, then each pixel's brightness as its alpha.
  platform::ArgbSurface dib(c.w, c.h, platform::PixelRect{x0, y0, x1, y1});
  std::string face;
  sys::Utf16ToUtf8(std::u16string(r.fontName), face);
  // The glyphs are drawn opaque in the item's colour. The item's own alpha and opacity come in
  // later through t.
  platform::AcquireTextRasteriser()->DrawTextLine(dib, text, {face, r.size, 0xFF000000u | (r.color & 0xFFFFFF)},
                                                   {double(x0), double(y0), double(bw), double(bh)});
  const int t = Canvas::Alpha(r.color >> 24, r.opacity);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = dib.Pixel(x, y);
      const unsigned a = p >> 24;
      // Each channel is weighted by the pixel's alpha, and their sum, capped at 255, serves as the
      // coverage. A fully covered white pixel gets alpha t, while a dim colour such as 0x000040
      // reaches only 64*t/255.
      const int b = static_cast<int>(((p & 0xFF) * a + 127) / 255);
      const int g = static_cast<int>((((p >> 8) & 0xFF) * a + 127) / 255);
      const int rr = static_cast<int>((((p >> 16) & 0xFF) * a + 127) / 255);
      if (b + g + rr == 0) continue;
      c.Blend(x, y, b, g, rr, std::min(b + g + rr, 255) * t / 255);
    }
}

Canvas ModelCanvas(int w, int h, std::vector<ModelItem> items, const Images& images = {}) {
  // A stable sort keeps the order of addition among equal layers, and lower layers are drawn
  // first, underneath.
  std::stable_sort(items.begin(), items.end(), [](const ModelItem& a, const ModelItem& b) { return a.r.layer < b.r.layer; });
  Canvas c(w, h);
  for (const ModelItem& m : items) DrawModel(c, m, images);
  return c;
}

// The frame as the draw pass shows it in a window of its size, with the
// canvas blended over it; the largest colour difference from what was shown.
struct Compared {
  // The largest difference on any colour channel and where it was found, for the failure message.
  int max = 0, x = 0, y = 0, channel = 0, got = 0, want = 0;
};
// The expected picture is the reference draw at the frame's size with nearest sampling, with the
// canvas blended over it at the canvas alpha. The alpha channel is skipped, and a size mismatch
// returns max 999 so the check fails.
Compared CompareShown(void* window, const OvixVideoFrame& frame, const Canvas& canvas) {
  const virt::PresentedPicture shown = virt::PresentedOf(window);
  DrawReferenceParams p;
  p.nearest = true;
  const std::vector<uint8_t> base = ReferenceDraw(frame, frame.width, frame.height, p);
  Compared out;
  EXPECT_EQ(shown.width, frame.width);
  EXPECT_EQ(shown.height, frame.height);
  if (shown.bgra.size() != base.size()) return {999};
  for (size_t i = 0; i < base.size(); ++i) {
    if (i % 4 == 3) continue;
    const double a = canvas.bgra[i / 4 * 4 + 3] / 255.0;
    const int want = static_cast<int>(std::lround(canvas.bgra[i] * a + base[i] * (1.0 - a)));
    const int d = std::abs(want - shown.bgra[i]);
    if (d > out.max)
      out = {d, int(i / 4 % frame.width), int(i / 4 / frame.width), int(i % 4), shown.bgra[i], want};
  }
  return out;
}

// Allows 2 levels of difference per channel for rounding in the GPU blend.
#define EXPECT_SHOWN(window, frame, canvas)                                                                  \
  do {                                                                                                       \
    const Compared cmp = CompareShown(window, frame, canvas);                                                \
    EXPECT_LE(cmp.max, 2) << "at " << cmp.x << "," << cmp.y << " channel " << cmp.channel << " got " << cmp.got \
                          << " want " << cmp.want;                                                           \
  } while (0)

// --- pixels ------------------------------------------------------------------

// Items added to a fresh render, drawn over a frame of the window's size.
struct PixelCase {
  const char* name;
  int w, h;
  std::vector<std::pair<int, OvixOsdItem>> adds;  // kind, record
};

std::vector<PixelCase> PixelCases() {
  OvixOsdItem transparentText = Text(1, 0, 10, 10, "Boxless");
  transparentText.transparent = 1;
  OvixOsdItem zeroAlphaText = Text(1, 0, 10, 10, "Unseen", 200, 40);
  // Colour alpha 0 hides the glyphs, but the default background box is still drawn.
  zeroAlphaText.color = 0x00FF8040u;
  OvixOsdItem hidden = Rect(1, 0, 0, 0, 30, 30, 0xFFFF0000u, 30);
  hidden.visible = 0;
  // Starts at x=-20, so both box and text are clipped at the left edge.
  OvixOsdItem coloured = Text(3, 2, -20, 50, "Colour & opacity", 300, 50);
  coloured.color = 0xC040FF80u;
  coloured.backColor = 0x600000FFu;
  coloured.opacity = 0.7f;
  OvixOsdItem bigText = Text(2, 1, 30, 20, "Gg|", 0, 0);
  // Font size 0 takes the default 36, and the zero box size takes the default 400x80 inside a
  // 480x120 window.
  bigText.size = 0;
  return {
      {"RectDefaultLineWidthThree", 64, 48, {{OVIX_OSD_RECT, Rect(1, 0, 5, 6, 40, 30, 0)}}},
      {"RectNarrowerThanItsLinesOverlaps", 64, 48, {{OVIX_OSD_RECT, Rect(1, 0, 10, 10, 2, 20, 0x80FF2010u, 3)}}},
      {"RectHalfOpacityClippedAtTheEdges", 64, 48, {{OVIX_OSD_RECT, Rect(1, 0, -4, -3, 80, 60, 0xFF20C0FFu, 6, 0.5f)}}},
      {"OpacityZeroDrawsOpaque", 64, 48, {{OVIX_OSD_RECT, Rect(1, 0, 8, 8, 20, 20, 0xFF00FF00u, 10, 0.0f)}}},
      {"ColourAlphaZeroDrawsNothing", 64, 48, {{OVIX_OSD_RECT, Rect(1, 0, 8, 8, 20, 20, 0x00FF0000u, 10)}}},
      {"InvisibleNotDrawn", 64, 48, {{OVIX_OSD_RECT, hidden}}},
      // Added in the order 5, 1: layer 1 is drawn first, under layer 5.
      {"LowerLayerDrawnFirst",
       64,
       48,
       {{OVIX_OSD_RECT, Rect(1, 5, 10, 10, 30, 20, 0xFFFF0000u, 15)},
        {OVIX_OSD_RECT, Rect(2, 1, 20, 15, 30, 20, 0xFF0000FFu, 15)}}},
      {"TextDefaultBoxWithHalfBlackBackground", 480, 120, {{OVIX_OSD_TEXT, bigText}}},
      {"TextTransparentHasNoBox", 480, 120, {{OVIX_OSD_TEXT, transparentText}}},
      {"TextColourAlphaZeroKeepsOnlyTheBox", 320, 80, {{OVIX_OSD_TEXT, zeroAlphaText}}},
      {"TextColourBackOpacityAndClippedLeft", 320, 120, {{OVIX_OSD_TEXT, coloured}}},
      {"TextCutWithEllipsis", 320, 80, {{OVIX_OSD_TEXT, Text(1, 0, 5, 5, "A line far too long for its little box", 150, 40)}}},
  };
}

// Names each case in the test output.
void PrintTo(const PixelCase& c, std::ostream* os) { *os << c.name; }

class GpuOsdPixels : public GpuOsd, public testing::WithParamInterface<PixelCase> {};

TEST_P(GpuOsdPixels, ShownAsTheFrameWithTheModelCanvasOverIt) {
  const PixelCase& c = GetParam();
  // The window has the frame's size, so each canvas pixel covers one shown pixel. Interpolation
  // mode 1 is set for the shown picture, and CompareShown draws its reference with nearest
  // sampling.
  void* window = virt::CreateVirtualWindow(c.w, c.h);
  OvixPortHandle render = NewRender(window);
  ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render, 1), OVIX_OK);
  std::vector<ModelItem> model;
  for (const auto& [kind, r] : c.adds) {
    const int rc = kind == OVIX_OSD_RECT   ? OVIX_AddVideoRenderGpuOsdRect(render, &r)
                   : kind == OVIX_OSD_TEXT ? OVIX_AddVideoRenderGpuOsdText(render, &r)
                                           : OVIX_AddVideoRenderGpuOsdImage(render, &r);
    ASSERT_EQ(rc, OVIX_OK);
    // The model keeps the record as added, with the overlay's defaults applied.
    model.push_back(Model(kind, r));
  }
  Picture p = MakePicture(OVIX_FORMAT_RGB32, c.w, c.h, 5);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  EXPECT_SHOWN(window, p.frame, ModelCanvas(c.w, c.h, model));
}

INSTANTIATE_TEST_SUITE_P(Items, GpuOsdPixels, testing::ValuesIn(PixelCases()),
                         [](const testing::TestParamInfo<PixelCase>& i) { return std::string(i.param.name); });

// Shown pictures for a sequence of calls: add on a fresh render, deliver,
// check, then more calls, deliver, check.
class GpuOsdScene : public GpuOsd {
 protected:
  void Start(int w, int h) {
    window_ = virt::CreateVirtualWindow(w, h);
    render_ = NewRender(window_);
    ASSERT_EQ(OVIX_SetVideoRenderInterpolationMode(render_, 1), OVIX_OK);
    frame_ = MakePicture(OVIX_FORMAT_RGB32, w, h, 9);
  }
  void Show() { ASSERT_EQ(Deliver(render_, frame_.frame), OVIX_OK); }
  // The expected canvas is built at the frame's size, with images from the given map.
  Canvas Want(std::vector<ModelItem> items, const Images& images = {}) {
    return ModelCanvas(frame_.frame.width, frame_.frame.height, std::move(items), images);
  }
  void* window_ = nullptr;
  OvixPortHandle render_ = nullptr;
  Picture frame_;
};

// Ids 0 and -5 are accepted like any other. A remove takes away every item carrying that id, here
// both items with id 0.
TEST_F(GpuOsdScene, IdsZeroAndNegativeStayAndRemoveEveryItemWithTheId) {
  Start(64, 48);
  const OvixOsdItem a = Rect(0, 0, 2, 2, 20, 20, 0xFFFF0000u, 4);
  const OvixOsdItem b = Rect(0, 1, 30, 2, 20, 20, 0xFF00FF00u, 4);
  const OvixOsdItem c = Rect(-5, 2, 2, 25, 20, 20, 0xFF0000FFu, 4);
  for (const OvixOsdItem* r : {&a, &b, &c}) ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, r), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, a), Model(3, b), Model(3, c)}));
  // Both items with id 0 go; an assigned id would have kept them.
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, 0), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, c)}));
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, -5), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
}

// The update of rectangle id 8 is accepted but leaves it as it was.
TEST_F(GpuOsdScene, UpdateChangesTheTextOfTextItemsOnly) {
  Start(320, 80);
  OvixOsdItem text = Text(7, 0, 5, 5, "Hello", 200, 30);
  const OvixOsdItem rect = Rect(8, 1, 220, 10, 40, 40, 0xFF00FFFFu, 5);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdText(render_, &text), OVIX_OK);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &rect), OVIX_OK);
  Show();
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render_, 7, u"World"), OVIX_OK);
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render_, 8, u"not a text"), OVIX_OK);
  Show();
  // The model's copy gets the same new text.
  SetText(text.text, u"World");
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(1, text), Model(3, rect)}));
  // A null text empties the item: an empty text draws nothing, box included.
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render_, 7, nullptr), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, rect)}));
}

TEST_F(GpuOsdScene, ImagesScaledByNearestNeighbourAndUndecodableDrawNothing) {
  TempDir dir("gpu_osd");
  Images images;
  const std::string small = dir.File("small.png"), bad = dir.File("bad.png");
  images[small] = PatternImage(7, 5);
  ASSERT_TRUE(WritePng(small, images[small]));
  std::ofstream(bad, std::ios::binary) << "not an image at all";
  Start(96, 64);
  // From a 7x5 image: shown at its own size, enlarged to 31x23, shrunk to 5x3 and clipped at the
  // left.
  const OvixOsdItem own = Image(1, 0, 2, 2, small);                   // its own size
  const OvixOsdItem up = Image(2, 1, 20, 4, small, 31, 23);           // enlarged
  const OvixOsdItem down = Image(3, 2, -2, 40, small, 5, 3);          // shrunk, clipped left
  // A width of 40 with its own height of 5, placed at x 60 in a 96-wide window, so it is clipped
  // at the right.
  OvixOsdItem faded = Image(4, 3, 60, 30, small, 40, 0);              // wider, own height, past the edge
  faded.opacity = 0.4f;
  // The unreadable file is not in the images map, so the model draws nothing for it.
  const OvixOsdItem broken = Image(5, 4, 0, 0, bad, 50, 50);
  for (const OvixOsdItem* r : std::initializer_list<const OvixOsdItem*>{&own, &up, &down, &faded, &broken})
    ASSERT_EQ(OVIX_AddVideoRenderGpuOsdImage(render_, r), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame,
               Want({Model(2, own), Model(2, up), Model(2, down), Model(2, faded), Model(2, broken)}, images));

  // The file is read again at the next rebuild.
  images[small] = PatternImage(3, 9);
  ASSERT_TRUE(WritePng(small, images[small]));
  // The remove changes the items and triggers a rebuild, which reads the rewritten 3x9 image.
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, 5), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(2, own), Model(2, up), Model(2, down), Model(2, faded)}, images));
}

TEST_F(GpuOsdScene, ClearEmptiesTheOverlayWithoutSwitchingTheMode) {
  Start(64, 48);
  const OvixOsdItem a = Rect(1, 0, 2, 2, 40, 40, 0xFFFF00FFu, 8);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, a)}));
  ASSERT_EQ(OVIX_ClearVideoRenderGpuOsd(render_), OVIX_OK);
  // Clearing keeps pipeline mode 1.
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render_), 1);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
}

// The window is twice the frame's size. A 16x12 rectangle with a line width of 8 is solid: the
// side bars cover all 16 columns and the top and bottom bars all 12 rows. In the window it covers
// [32, 64) x [24, 48).
TEST_F(GpuOsdScene, CanvasFollowsTheFrameSizeAndIsStretchedOverTheWindow) {
  void* window = virt::CreateVirtualWindow(128, 96);
  OvixPortHandle render = NewRender(window);
  Picture p = MakePicture(OVIX_FORMAT_RGB32, 64, 48, 3);
  // A solid block at frame pixels [16, 32) x [12, 24).
  const OvixOsdItem block = Rect(1, 0, 16, 12, 16, 12, 0xFF10E020u, 8);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render, &block), OVIX_OK);
  ASSERT_EQ(Deliver(render, p.frame), OVIX_OK);
  const virt::PresentedPicture shown = virt::PresentedOf(window);
  ASSERT_EQ(shown.width, 128);
  auto at = [&](int x, int y) { return &shown.bgra[(static_cast<size_t>(y) * 128 + x) * 4]; };
  // Twice the size in the window, away from the filtered edges.
  for (int y = 26; y < 46; ++y)
    for (int x = 34; x < 62; ++x) {
      ASSERT_NEAR(at(x, y)[0], 0x20, 2) << x << "," << y;
      ASSERT_NEAR(at(x, y)[1], 0xE0, 2) << x << "," << y;
      ASSERT_NEAR(at(x, y)[2], 0x10, 2) << x << "," << y;
    }
  // Just outside it, no overlay.
  EXPECT_GT(std::abs(at(30, 36)[1] - 0xE0) + std::abs(at(30, 36)[2] - 0x10), 10);
  EXPECT_GT(std::abs(at(66, 36)[1] - 0xE0) + std::abs(at(66, 36)[2] - 0x10), 10);
}

// --- the queue, the mode and the log --------------------------------------------

TEST_F(GpuOsdScene, AppliedLineCountsCommandsAndItemsAndAnUnmatchedUpdateAloneLogsNone) {
  // The first pass applies four commands (three adds, one remove) and leaves two items, logging
  // "count=4 items=2". The update of image 3 and the remove of absent id 99 change no item, and no
  // applied line follows them. A lone clear then logs "count=1 items=0".
  Start(64, 48);
  const OvixOsdItem a = Rect(1, 0, 2, 2, 10, 10, 0);
  const OvixOsdItem b = Rect(2, 0, 20, 2, 10, 10, 0);
  const OvixOsdItem img = Image(3, 0, 0, 0, "/nonexistent.png");
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &b), OVIX_OK);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdImage(render_, &img), OVIX_OK);
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, 1), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU OSD add rect queued id=1"), 1);
  EXPECT_EQ(CountLogLines("GPU OSD add rect queued id=2"), 1);
  EXPECT_EQ(CountLogLines("GPU OSD add image queued id=3"), 1);
  EXPECT_EQ(CountLogLines("GPU OSD remove queued id=1"), 1);
  Show();
  EXPECT_EQ(CountLogLines("GPU OSD pending commands applied count=4 items=2"), 1);
  // Baseline for showing that the next pass logs no applied line.
  const int applied = CountLogLines("GPU OSD pending commands applied");
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render_, 3, u"x"), OVIX_OK);
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, 99), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU OSD update text queued id=3"), 1);
  Show();
  EXPECT_EQ(CountLogLines("GPU OSD pending commands applied"), applied);
  ASSERT_EQ(OVIX_ClearVideoRenderGpuOsd(render_), OVIX_OK);
  EXPECT_EQ(CountLogLines("GPU OSD clear queued"), 1);
  Show();
  EXPECT_EQ(CountLogLines("GPU OSD pending commands applied count=1 items=0"), 1);
}

// Each frame uses UpdateSubresource twice. After three frames that is 6, and after a change that
// alters no item it is 8. A remove followed by an add costs one more use for the new canvas's
// upload, giving 11.
TEST_F(GpuOsdScene, CanvasRebuiltAndUploadedOnlyWhenTheItemsChange) {
  Start(64, 48);
  const OvixOsdItem a = Rect(1, 0, 2, 2, 10, 10, 0);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  Show();  // device, textures and the first canvas
  // Each frame updates its texture and the draw constants: two uses.
  virt::CountCall("UpdateSubresource");
  for (int i = 0; i < 3; ++i) Show();
  EXPECT_EQ(virt::CallUses("UpdateSubresource"), 6);
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render_, 1, u"no text item"), OVIX_OK);
  Show();
  EXPECT_EQ(virt::CallUses("UpdateSubresource"), 8);
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render_, 1), OVIX_OK);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  Show();
  EXPECT_EQ(virt::CallUses("UpdateSubresource"), 11);  // and the new canvas
}

// Every add, and also an update or a remove, sets pipeline mode 1, even when no item matches. Only
// a clear leaves mode 0.
TEST_F(GpuOsd, AddsSwitchToModeOneClearAloneDoesNot) {
  OvixPortHandle render = NewRender(virt::CreateVirtualWindow(16, 16));
  const OvixOsdItem r = Rect(1, 0, 0, 0, 4, 4, 0);
  using Call = int (*)(OvixPortHandle, const OvixOsdItem*);
  for (Call add : {Call{OVIX_AddVideoRenderGpuOsdText}, Call{OVIX_AddVideoRenderGpuOsdImage},
                   Call{OVIX_AddVideoRenderGpuOsdRect}}) {
    ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render, 0), OVIX_OK);
    ASSERT_EQ(add(render, &r), OVIX_OK);
    EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render), 1);
  }
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render, 0), OVIX_OK);
  ASSERT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render, 1, u"x"), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render), 1);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render, 0), OVIX_OK);
  ASSERT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render, 1), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render), 1);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render, 0), OVIX_OK);
  ASSERT_EQ(OVIX_ClearVideoRenderGpuOsd(render), OVIX_OK);
  EXPECT_EQ(OVIX_GetVideoRenderPipelineMode(render), 0);
}

// Setting mode 0 drops both the drawn items and the queued commands, so setting mode 1 again shows
// nothing.
TEST_F(GpuOsdScene, ModeZeroEmptiesTheItemsAndTheQueue) {
  Start(64, 48);
  const OvixOsdItem a = Rect(1, 0, 2, 2, 30, 30, 0xFFFF0000u, 10);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, a)}));
  // Drawn items go.
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 0), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 1), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
  // Queued commands go too.
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 0), OVIX_OK);
  ASSERT_EQ(OVIX_SetVideoRenderPipelineMode(render_, 1), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
}

// D3DCompile is made to fail after the first pass, so the renderer's own programs already exist
// and only the overlay's fails. That frame is shown without the overlay, and the next pass
// compiles it and draws the item.
TEST_F(GpuOsdScene, ShaderCompileFailureLogsAndSkipsTheOverlayForTheFrame) {
  Start(64, 48);
  Show();  // the device and the renderer's own programs
  virt::FailCall("D3DCompile", E_FAIL);
  const OvixOsdItem a = Rect(1, 0, 2, 2, 30, 30, 0xFFFF0000u, 10);
  ASSERT_EQ(OVIX_AddVideoRenderGpuOsdRect(render_, &a), OVIX_OK);
  Show();
  EXPECT_EQ(CountLogLines("GPU OSD shader compile failed: "), 1);
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
  Show();  // compiled at the next pass
  EXPECT_SHOWN(window_, frame_.frame, Want({Model(3, a)}));
}

// --- the single-line layout ------------------------------------------------------

// Columns with ink in a surface, and the lowest inked row of the rightmost
// inked columns compared with the line's inked top.
struct Ink {
  // The starting values mean no ink found.
  int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
  int rightTop = 1 << 30;  // highest inked row among the last 3 inked columns
};
// A pixel counts as ink when its alpha is above 64.
Ink InkOf(const platform::ArgbSurface& s) {
  Ink ink;
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x)
      if ((s.Pixel(x, y) >> 24) > 64) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
  // Looks for the highest ink in the last three inked columns, to tell a capital's full height
  // from an ellipsis' low dots.
  for (int y = 0; y < s.Height(); ++y)
    for (int x = std::max(ink.right - 2, 0); x <= ink.right; ++x)
      if ((s.Pixel(x, y) >> 24) > 64) ink.rightTop = std::min(ink.rightTop, y);
  return ink;
}

// A box at (10, 20), 160x60, with font size 24: the text should start near the box's left edge and
// be centred on row 20 + 60/2.
TEST(GpuOsdTextLine, OneLineCentredLeftAlignedAndCutWithAnEllipsis) {
  auto text = platform::AcquireTextRasteriser();
  const platform::TextStyle style{"Microsoft YaHei UI", 24, 0xFFFFFFFFu};
  const platform::LayoutBox box{10, 20, 160, 60};
  platform::ArgbSurface fits(300, 100), cut(300, 100), twoLines(300, 100);
  ASSERT_TRUE(text->DrawTextLine(fits, u"HHHH", style, box));
  ASSERT_TRUE(text->DrawTextLine(cut, u"HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH", style, box));
  ASSERT_TRUE(text->DrawTextLine(twoLines, u"HH\nHH", style, box));
  const Ink f = InkOf(fits), c = InkOf(cut), t = InkOf(twoLines);
  ASSERT_GE(f.right, 0);
  // Left-aligned at the box, centred vertically in it.
  EXPECT_NEAR(f.left, 12, 3);
  EXPECT_NEAR((f.top + f.bottom) / 2.0, 20 + 30, 4);
  // The last columns of the whole line are a capital's full height...
  EXPECT_LE(f.rightTop, f.top + 1);
  // ...those of the cut line are the ellipsis' low dots, inside the box.
  EXPECT_GT(c.rightTop, c.top + 24 / 3);
  EXPECT_LT(c.right, 10 + 160);
  EXPECT_GT(c.right, 10 + 160 - 40);
  // A line break breaks no line.
  EXPECT_EQ(t.top, f.top);
  EXPECT_EQ(t.bottom, f.bottom);
}

// --- the exported calls ------------------------------------------------------------

TEST_F(GpuOsd, HandleAndArgumentChecks) {
  // A render made without a window still takes OSD calls. The handle of another port kind is kept
  // in ports_ with the fixture's other handles, and every GPU OSD call refuses it like a null
  // handle.
  OvixPortHandle render = NewRender(nullptr);
  OvixPortHandle other = OVIX_CreateVideoOsd();
  ASSERT_NE(other, nullptr);
  ports_.push_back(other);
  const OvixOsdItem r = Rect(1, 0, 0, 0, 4, 4, 0);
  for (OvixPortHandle bad : {static_cast<OvixPortHandle>(nullptr), other}) {
    EXPECT_EQ(OVIX_AddVideoRenderGpuOsdText(bad, &r), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_AddVideoRenderGpuOsdImage(bad, &r), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_AddVideoRenderGpuOsdRect(bad, &r), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_UpdateVideoRenderGpuOsdText(bad, 1, u"x"), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(bad, 1), OVIX_ERR_INVALID_ARG);
    EXPECT_EQ(OVIX_ClearVideoRenderGpuOsd(bad), OVIX_ERR_INVALID_ARG);
  }
  EXPECT_EQ(OVIX_AddVideoRenderGpuOsdText(render, nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_AddVideoRenderGpuOsdImage(render, nullptr), OVIX_ERR_INVALID_ARG);
  EXPECT_EQ(OVIX_AddVideoRenderGpuOsdRect(render, nullptr), OVIX_ERR_INVALID_ARG);
  // Refused adds queue and log nothing.
  EXPECT_EQ(CountLogLines("GPU OSD add"), 0);
  // A null text and an unknown id are both accepted.
  EXPECT_EQ(OVIX_UpdateVideoRenderGpuOsdText(render, 1, nullptr), OVIX_OK);
  EXPECT_EQ(OVIX_RemoveVideoRenderGpuOsdItem(render, 12345), OVIX_OK);
}

// One thread keeps delivering frames while three threads add, update, remove and clear. Ids are
// t*100 + i%5, so each thread reuses its own five ids and never another thread's. Return codes are
// not checked; only the final state is.
TEST_F(GpuOsdScene, CallsFromSeveralThreadsWhileFramesFlow) {
  Start(96, 64);
  std::atomic<bool> stop{false};
  std::thread frames([&] {
    while (!stop.load()) Deliver(render_, frame_.frame);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const int id = t * 100 + i % 5;
        // The OR sets the alpha byte, so every rectangle colour is opaque.
        const OvixOsdItem r = Rect(id, i % 3, (i * 7) % 80, (i * 5) % 50, 20, 12, 0xFF000000u | (i * 4099u));
        OvixOsdItem txt = Text(id, i % 4, (i * 3) % 60, (i * 11) % 40, "t" + std::to_string(i), 60, 20);
        OVIX_AddVideoRenderGpuOsdRect(render_, &r);
        OVIX_AddVideoRenderGpuOsdText(render_, &txt);
        OVIX_UpdateVideoRenderGpuOsdText(render_, id, u"updated");
        if (i % 4 == 3) OVIX_RemoveVideoRenderGpuOsdItem(render_, id);
        if (i % 25 == 24) OVIX_ClearVideoRenderGpuOsd(render_);
      }
    });
  for (std::thread& c : callers) c.join();
  // Frames keep flowing until every caller has finished.
  stop = true;
  frames.join();
  // Whatever was left, a clear empties it at the next pass.
  ASSERT_EQ(OVIX_ClearVideoRenderGpuOsd(render_), OVIX_OK);
  Show();
  EXPECT_SHOWN(window_, frame_.frame, Want({}));
}

}  // namespace
}  // namespace ovix::test
