// FreeType draws the glyphs, fontconfig finds the face files.
#include "platform/raster/text_rasteriser.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ovix::platform {

// ---------------------------------------------------------------------------
// Surface

ArgbSurface::ArgbSurface(int width, int height) : ArgbSurface(width, height, PixelRect{0, 0, width, height}) {}

// Negative sizes become 0, and the window is clamped inside the surface with x1 no smaller than
// x0, so its width and height are never negative. Only the window's pixels are stored, one row of
// window width per window row. For example, a 100 x 50 surface with window (-10, 5, 40, 80) keeps
// x 0..40 and y 5..50, which is 40 x 45 pixels.
ArgbSurface::ArgbSurface(int width, int height, PixelRect window)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  window_.x0 = std::clamp(window.x0, 0, width_);
  window_.y0 = std::clamp(window.y0, 0, height_);
  window_.x1 = std::clamp(window.x1, window_.x0, width_);
  window_.y1 = std::clamp(window.y1, window_.y0, height_);
  stride_ = static_cast<size_t>(window_.Width());
  pixels_.assign(stride_ * static_cast<size_t>(window_.Height()), 0u);
}

void ArgbSurface::Clear() { std::fill(pixels_.begin(), pixels_.end(), 0u); }

// Coordinates are surface coordinates; the window's corner is subtracted from them to index the
// stored rows.
uint32_t ArgbSurface::Pixel(int x, int y) const {
  if (!Inside(x, y)) return 0;
  return pixels_[static_cast<size_t>(y - window_.y0) * stride_ + static_cast<size_t>(x - window_.x0)];
}

void ArgbSurface::SetPixel(int x, int y, uint32_t argb) {
  if (Inside(x, y)) At(x, y) = argb;
}

void ArgbSurface::CompositeOver(int x, int y, uint32_t argb, unsigned coverage) {
  if (!Inside(x, y)) return;
  uint32_t& p = At(x, y);
  p = CompositeArgb(p, argb, coverage);
}

void ArgbSurface::FillRect(double x, double y, double width, double height, uint32_t argb) {
  // The negated comparisons also reject NaN sizes.
  if (!(width > 0) || !(height > 0)) return;
  // Pixels whose centres lie in [x, x + width) x [y, y + height).
  const double fx0 = std::ceil(x - 0.5), fx1 = std::ceil(x + width - 0.5);
  const double fy0 = std::ceil(y - 0.5), fy1 = std::ceil(y + height - 0.5);
  // Example: x 1.2 with width 2 gives fx0 = ceil(0.7) = 1 and fx1 = ceil(2.7) = 3, so columns 1
  // and 2, whose centres 1.5 and 2.5 lie in [1.2, 3.2). Clamping each end to at least its start
  // leaves an empty range when the rectangle lies wholly outside the window.
  const int x0 = static_cast<int>(std::clamp(fx0, static_cast<double>(window_.x0), static_cast<double>(window_.x1)));
  const int x1 = static_cast<int>(std::clamp(fx1, static_cast<double>(x0), static_cast<double>(window_.x1)));
  const int y0 = static_cast<int>(std::clamp(fy0, static_cast<double>(window_.y0), static_cast<double>(window_.y1)));
  const int y1 = static_cast<int>(std::clamp(fy1, static_cast<double>(y0), static_cast<double>(window_.y1)));
  for (int py = y0; py < y1; ++py)
    for (int px = x0; px < x1; ++px) {
      uint32_t& p = At(px, py);
      p = CompositeArgb(p, argb, 255);
    }
}

// The effective source alpha is the colour's alpha times coverage, each taken over 255, with
// coverage above 255 counted as 255; when it reaches 1 the source replaces the pixel. Otherwise
// the output alpha is sa + da(1 - sa), and each channel is the alpha-weighted mix divided by that
// output alpha, because pixels are not premultiplied. Example: alpha 128 at full coverage over an
// opaque pixel gives sa ≈ 0.502, output alpha 255, and each channel ≈ 0.502 s + 0.498 d.
uint32_t CompositeArgb(uint32_t dst, uint32_t src, unsigned coverage) {
  const unsigned srcA = src >> 24;
  if (coverage == 0 || srcA == 0) return dst;
  const float sa = static_cast<float>(srcA) / 255.0f * static_cast<float>(std::min(coverage, 255u)) / 255.0f;
  if (sa >= 1.0f) return src;
  const float da = static_cast<float>(dst >> 24) / 255.0f;
  const float outA = sa + da * (1.0f - sa);
  if (outA <= 0.0f) return 0;
  const float dw = da * (1.0f - sa);
  uint32_t out = static_cast<uint32_t>(std::lround(outA * 255.0f)) << 24;
  // Shifts 0, 8 and 16 cover blue, green and red; alpha was already placed above.
  for (int shift = 0; shift <= 16; shift += 8) {
    const float s = static_cast<float>((src >> shift) & 0xFFu);
    const float d = static_cast<float>((dst >> shift) & 0xFFu);
    const long c = std::lround((s * sa + d * dw) / outA);
    out |= static_cast<uint32_t>(std::clamp(c, 0L, 255L)) << shift;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text

namespace {

// This name is matched with exact set to false, so any face that fontconfig offers for it is
// taken.
constexpr char kSystemSans[] = "sans-serif";
// Distinct requested names remembered before the memo starts afresh.
constexpr size_t kResolvedNamesKept = 64;

// Decodes UTF-16. A high surrogate followed by a low one forms one code point, e.g. D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any surrogate not in such a pair becomes U+FFFD.
// The output never has more entries than text has units, hence the reserve.
std::vector<char32_t> CodePoints(std::u16string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Code points listed here belong to the character before them: wrapping and ellipsis cutting
// measure them with it as one cluster and never split before them.
bool IsCombiningMark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F);
}

// Ideographic scripts wrap between any two characters.
bool BreaksAnywhere(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t' || c == 0x3000; }
bool IsNewline(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029; }
// Tab, CR and LF are excluded here because they are handled as space and newline; Measure drops
// every other code point for which this returns true.
bool IsControl(char32_t c) { return (c < 0x20 && !IsSpace(c) && !IsNewline(c)) || (c >= 0x7F && c < 0xA0); }

// A face as fontconfig reports it: the file path, the face index within that file, and the family
// name to report back.
struct FaceFile {
  std::string file;
  int index = 0;
  std::string family;
};

// One measured code point. space and newline affect layout only, mark joins the previous cluster,
// anywhere allows a break before and after, and drawn is false for spaces and newlines.
struct LaidGlyph {
  char32_t cp = 0;
  FT_UInt index = 0;
  int advance = 0;  // pixels
  bool space = false, newline = false, mark = false, anywhere = false, drawn = false;
};

// A half-open range [begin, end) of glyph indices; a newline that ends the line lies outside it.
struct Line {
  size_t begin, end;
};

// Greedy wrapping: a line ends at its last break opportunity (after spaces,
// around ideographs) before the glyph that would overflow the box; a word
// wider than the box is broken between characters. Spaces at the end of a
// line hang past the box, spaces that start a wrapped line are dropped.
std::vector<Line> WrapLines(const std::vector<LaidGlyph>& g, double boxWidth) {
  // Example: box width 100 with glyphs a, b, space, c, d of widths 30, 30, 10, 30, 30. After the
  // space, width is 70 and lastBreak is 3. c brings width to exactly 100, which still fits. d
  // would make 130, so the line is [0, 3) with its trailing space, and the next line starts at c.
  std::vector<Line> lines;
  const size_t n = g.size();
  size_t i = 0;
  bool wrapped = false;
  while (i < n) {
    // Leading spaces are skipped only after a wrap; at the start of the text or after a newline
    // they are kept.
    if (wrapped)
      while (i < n && g[i].space) ++i;
    if (i >= n) break;
    const size_t begin = i;
    double width = 0;
    std::optional<size_t> lastBreak;
    bool ended = false;
    while (i < n) {
      if (g[i].newline) {
        lines.push_back({begin, i});
        ++i;
        wrapped = false;
        ended = true;
        break;
      }
      if (g[i].space) {
        width += g[i].advance;
        ++i;
        lastBreak = i;
        continue;
      }
      size_t j = i + 1;
      double clusterWidth = g[i].advance;
      while (j < n && g[j].mark) clusterWidth += g[j++].advance;
      if (g[i].anywhere && i > begin) lastBreak = i;
      // The i > begin test keeps at least one cluster on each line, and every lastBreak lies past
      // begin. Each pass therefore moves i forward, and the loop ends even when a single cluster
      // is wider than the box.
      if (width + clusterWidth > boxWidth && i > begin) {
        const size_t cut = lastBreak ? *lastBreak : i;
        lines.push_back({begin, cut});
        i = cut;
        wrapped = true;
        ended = true;
        break;
      }
      width += clusterWidth;
      const bool anywhere = g[i].anywhere;
      i = j;
      if (anywhere) lastBreak = i;
    }
    if (!ended) lines.push_back({begin, n});
  }
  return lines;
}

// If library or fontconfig setup fails, library_ or config_ stays null; Open and Match then find
// nothing, so every draw returns false.
class FreeTypeRasteriser final : public TextRasteriser {
 public:
  FreeTypeRasteriser() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    config_ = FcInitLoadConfigAndFonts();
  }

  // faces_ may hold null entries for files that failed to open.
  ~FreeTypeRasteriser() override {
    for (auto& [key, face] : faces_)
      if (face) FT_Done_Face(face);
    if (library_) FT_Done_FreeType(library_);
    if (config_) FcConfigDestroy(config_);
  }

  // The lock is held for the whole draw, because the face's size and glyph slot are per-face state
  // that every glyph load changes.
  bool DrawText(ArgbSurface& surface, std::u16string_view text, const TextStyle& style, const LayoutBox& box) override {
    std::lock_guard lock(mutex_);
    FT_Face face = SizedFace(style);
    if (!face) return false;
    if (text.empty() || (style.argb >> 24) == 0) return true;

    // Face metrics are 26.6 fixed point; adding 32 before shifting by 6 rounds to the nearest
    // pixel, e.g. 1000 gives 16. A face with no positive height falls back to 1.2 em, e.g. 24 for
    // pixelSize 20.
    const int ascender = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
    int lineHeight = static_cast<int>((face->size->metrics.height + 32) >> 6);
    if (lineHeight <= 0) lineHeight = std::max(1, style.pixelSize * 6 / 5);

    std::vector<LaidGlyph> glyphs = Measure(face, CodePoints(text));
    const std::vector<Line> lines = WrapLines(glyphs, box.width);
    const PixelRect& window = surface.Window();
    const double top = std::round(box.y);
    const double left = std::round(box.x);
    // Lines only move down, so the first line far enough below the window ends the loop, while
    // lines above it are skipped one at a time.
    for (size_t k = 0; k < lines.size(); ++k) {
      const double lineTop = top + static_cast<double>(k) * lineHeight;
      // Glyphs stay within about a line of their own line box.
      if (lineTop - lineHeight > window.y1) break;
      if (lineTop + 2.0 * lineHeight < window.y0) continue;
      const double baseline = lineTop + ascender;
      double pen = left;
      for (size_t i = lines[k].begin; i < lines[k].end; ++i) {
        const LaidGlyph& g = glyphs[i];
        // Horizontal culling uses the same margin of about a line height around the pen.
        if (g.drawn && pen - lineHeight < window.x1 && pen + 2.0 * lineHeight > window.x0)
          DrawGlyph(surface, window, face, g.index, pen, baseline, style.argb);
        pen += g.advance;
      }
    }
    return true;
  }

  bool DrawTextLine(ArgbSurface& surface, std::u16string_view text, const TextStyle& style,
                    const LayoutBox& box) override {
    std::lock_guard lock(mutex_);
    FT_Face face = SizedFace(style);
    if (!face) return false;
    if (text.empty() || (style.argb >> 24) == 0) return true;

    const int ascent = static_cast<int>((face->size->metrics.ascender + 32) >> 6);
    const int descent = static_cast<int>((-face->size->metrics.descender + 32) >> 6);
    // Line breaks are removed before the width is summed, so they neither break the line nor take
    // up space.
    std::vector<LaidGlyph> glyphs = Measure(face, CodePoints(text));
    glyphs.erase(std::remove_if(glyphs.begin(), glyphs.end(), [](const LaidGlyph& g) { return g.newline; }),
                 glyphs.end());
    double width = 0;
    for (const LaidGlyph& g : glyphs) width += g.advance;
    if (width > box.width) {
      // Keep the longest run of whole characters that leaves room for the
      // ellipsis; a face without one ends the line with three full stops.
      std::vector<LaidGlyph> ellipsis = Measure(face, {U'\u2026'});
      // Glyph index 0 is the face's missing glyph, so a face without a real ellipsis gets three
      // full stops instead.
      if (ellipsis.empty() || ellipsis[0].index == 0) ellipsis = Measure(face, {U'.', U'.', U'.'});
      double room = box.width;
      for (const LaidGlyph& g : ellipsis) room -= g.advance;
      // Whole clusters are kept while they fit in the width left after the ellipsis. When the
      // ellipsis alone is wider than the box, nothing is kept and only the ellipsis is drawn.
      size_t keep = 0;
      double used = 0;
      while (keep < glyphs.size()) {
        size_t next = keep + 1;
        double cluster = glyphs[keep].advance;
        while (next < glyphs.size() && glyphs[next].mark) cluster += glyphs[next++].advance;
        if (used + cluster > room) break;
        used += cluster;
        keep = next;
      }
      glyphs.resize(keep);
      glyphs.insert(glyphs.end(), ellipsis.begin(), ellipsis.end());
    }

    // Nothing outside the box, nor outside the surface's window.
    const PixelRect& window = surface.Window();
    PixelRect clip;
    // Box edges become pixel bounds by the same pixel-centre rule that FillRect uses.
    clip.x0 = std::max(window.x0, static_cast<int>(std::ceil(box.x - 0.5)));
    clip.y0 = std::max(window.y0, static_cast<int>(std::ceil(box.y - 0.5)));
    clip.x1 = std::min(window.x1, static_cast<int>(std::ceil(box.x + box.width - 0.5)));
    clip.y1 = std::min(window.y1, static_cast<int>(std::ceil(box.y + box.height - 0.5)));
    if (clip.Empty()) return true;
    // Centres the ascent-plus-descent block in the box. Example: y 10, height 30, ascent 16 and
    // descent 4 give top floor(15) = 15 and baseline 31.
    const double top = std::floor(box.y + (box.height - (ascent + descent)) / 2.0);
    const double baseline = top + ascent;
    double pen = std::round(box.x);
    for (const LaidGlyph& g : glyphs) {
      // Once the pen reaches the clip's right edge, later glyphs are skipped; DrawGlyph clips the
      // rest pixel by pixel.
      if (g.drawn && pen < clip.x1) DrawGlyph(surface, clip, face, g.index, pen, baseline, style.argb);
      pen += g.advance;
    }
    return true;
  }

  std::string ResolveFace(const std::string& name) override {
    std::lock_guard lock(mutex_);
    const FaceFile* file = Resolve(name);
    // A family is reported only when its face file opens, so it is the face that DrawText would
    // actually use.
    return file && Open(*file) ? file->family : std::string();
  }

 private:
  // The style's face at its pixel size, or null.
  FT_Face SizedFace(const TextStyle& style) {
    const FaceFile* file = Resolve(style.face);
    FT_Face face = file ? Open(*file) : nullptr;
    if (!face) return nullptr;
    // A width of 0 makes FreeType use the height for both. The size is set on a face that every
    // name resolving to it shares, so it is set again on every draw.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::clamp(style.pixelSize, 1, 512))) != 0) return nullptr;
    return face;
  }

  std::vector<LaidGlyph> Measure(FT_Face face, const std::vector<char32_t>& cps) {
    std::vector<LaidGlyph> out;
    out.reserve(cps.size());
    std::unordered_map<FT_UInt, int> advances;
    for (size_t i = 0; i < cps.size(); ++i) {
      const char32_t c = cps[i];
      LaidGlyph g;
      g.cp = c;
      // A CR directly before an LF is dropped, so the pair makes one newline.
      if (c == U'\r' && i + 1 < cps.size() && cps[i + 1] == U'\n') continue;
      if (IsNewline(c)) {
        g.newline = true;
        out.push_back(g);
        continue;
      }
      if (IsControl(c)) continue;
      g.space = IsSpace(c);
      g.mark = IsCombiningMark(c);
      g.anywhere = BreaksAnywhere(c);
      // Every kind of space is mapped to the glyph of U+0020, so a tab or ideographic space takes
      // one ordinary space width.
      g.index = FT_Get_Char_Index(face, g.space ? U' ' : c);
      g.drawn = !g.space;
      // Advances are cached by glyph index for this call only; a glyph that fails to load measures
      // 0 wide.
      auto it = advances.find(g.index);
      if (it == advances.end()) {
        int adv = 0;
        if (FT_Load_Glyph(face, g.index, FT_LOAD_DEFAULT) == 0)
          adv = static_cast<int>((face->glyph->advance.x + 32) >> 6);
        it = advances.emplace(g.index, adv).first;
      }
      g.advance = it->second;
      out.push_back(g);
    }
    return out;
  }

  // Pixels outside clip (inside the surface's window) are skipped.
  static void DrawGlyph(ArgbSurface& surface, const PixelRect& clip, FT_Face face, FT_UInt index, double pen,
                        double baseline, uint32_t argb) {
    // Outline glyphs are rendered to a grey bitmap; bitmaps in any pixel mode other than grey or
    // 1-bit are not drawn.
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0) return;
    FT_GlyphSlot slot = face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return;
    // The pen is truncated to whole pixels. bitmap_top counts upward from the baseline, hence the
    // subtraction.
    const int originX = static_cast<int>(pen) + slot->bitmap_left;
    const int originY = static_cast<int>(baseline) - slot->bitmap_top;
    const int rows = static_cast<int>(bm.rows), cols = static_cast<int>(bm.width);
    const int pitch = bm.pitch;
    const PixelRect& w = clip;
    if (originX >= w.x1 || originY >= w.y1 || originX + cols <= w.x0 || originY + rows <= w.y0) return;
    for (int r = 0; r < rows; ++r) {
      // A negative pitch means the buffer stores rows bottom-up, so row r is read from the other
      // end.
      const unsigned char* row = pitch >= 0 ? bm.buffer + static_cast<ptrdiff_t>(r) * pitch
                                            : bm.buffer + static_cast<ptrdiff_t>(rows - 1 - r) * -pitch;
      const int py = originY + r;
      if (py < w.y0 || py >= w.y1) continue;
      for (int c = 0; c < cols; ++c) {
        if (originX + c < w.x0 || originX + c >= w.x1) continue;
        // Grey values are scaled from 0..num_grays-1 to 0..255, so 256 greys stay unchanged. 1-bit
        // rows are read most significant bit first, and a set bit gives full coverage.
        const unsigned coverage = bm.pixel_mode == FT_PIXEL_MODE_GRAY
                                      ? row[c] * 255u / std::max(1u, static_cast<unsigned>(bm.num_grays - 1))
                                      : ((row[c >> 3] >> (7 - (c & 7))) & 1u) * 255u;
        if (coverage) surface.CompositeOver(originX + c, py, argb, std::min(coverage, 255u));
      }
    }
  }

  // A face whose family is name, or none.
  std::optional<FaceFile> Match(const std::string& name, bool exact) {
    // fontconfig's match yields its best candidate, which may be a different family. The
    // candidate's family names are searched case-insensitively for name: with exact set, a
    // candidate that lacks it is rejected; otherwise its first family is reported.
    if (!config_ || name.empty()) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcConfigSubstitute(config_, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config_, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return std::nullopt;
    std::optional<FaceFile> out;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      FcChar8* family = nullptr;
      std::string first;
      bool named = false;
      for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
        if (i == 0) first = reinterpret_cast<const char*>(family);
        if (FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(name.c_str())) == 0) {
          named = true;
          first = reinterpret_cast<const char*>(family);
          break;
        }
      }
      int index = 0;
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      if (named || !exact) out = FaceFile{reinterpret_cast<const char*>(file), index, first};
    }
    FcPatternDestroy(match);
    return out;
  }

  // The requested face, else the overlay's default face, else the system's
  // default sans; remembered per requested name.
  const FaceFile* Resolve(const std::string& name) {
    // Failed lookups are remembered too, as empty entries. Once 64 distinct names are stored, the
    // whole memo is cleared before another is added. The returned pointer points into resolved_
    // and stays valid only until that clear, so callers use it at once, under the lock.
    auto it = resolved_.find(name);
    if (it == resolved_.end()) {
      if (resolved_.size() >= kResolvedNamesKept) resolved_.clear();
      std::optional<FaceFile> f = Match(name, true);
      if (!f) f = Match(kDefaultOverlayFace, true);
      if (!f) f = Match(kSystemSans, false);
      it = resolved_.emplace(name, std::move(f)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  FT_Face Open(const FaceFile& file) {
    if (!library_) return nullptr;
    // Faces are keyed by file and index, so names that resolve to the same face share one FT_Face.
    // A file that fails to open is remembered as null and not retried.
    const auto key = std::make_pair(file.file, file.index);
    auto it = faces_.find(key);
    if (it == faces_.end()) {
      FT_Face face = nullptr;
      if (FT_New_Face(library_, file.file.c_str(), file.index, &face) != 0) face = nullptr;
      it = faces_.emplace(key, face).first;
    }
    return it->second;
  }

  std::mutex mutex_;  // FreeType objects are not shared between threads
  FT_Library library_ = nullptr;
  FcConfig* config_ = nullptr;
  std::unordered_map<std::string, std::optional<FaceFile>> resolved_;
  std::map<std::pair<std::string, int>, FT_Face> faces_;
};

}  // namespace

// The rasteriser is held only weakly here: once every returned shared_ptr is released it is
// destroyed, and the next call builds a new one. The static mutex makes the check-and-create a
// single step, so two threads cannot each build one.
std::shared_ptr<TextRasteriser> AcquireTextRasteriser() {
  static std::mutex mutex;
  static std::weak_ptr<TextRasteriser> current;
  std::lock_guard lock(mutex);
  std::shared_ptr<TextRasteriser> r = current.lock();
  if (!r) {
    r = std::make_shared<FreeTypeRasteriser>();
    current = r;
  }
  return r;
}

}  // namespace ovix::platform
