// .cube files: the parser's rules on small texts, the two tables built from a
// parse, and files that are broken, binary or enormous.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ovixcapture.h"
#include "platform/base/sys.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "video/cube_file.h"
#include "video/cube_lut.h"
#include "video/cube_parser.h"

namespace ovix::test {
namespace {

// count data lines, entry k = (k/64, 0.5, 1 - k/64).
std::string Data(int count, const char* eol = "\n") {
  // Each line is "k/64 0.5 1-k/64" printed with %g, so k = 8 gives "0.125 0.5 0.875". Past k = 64
  // the first value rises above 1 and the third drops below 0, so the long tables built from this
  // helper also exercise clamping.
  std::string text;
  // The longest line this can print, even for the 4913-line table, is well under 64 characters, so
  // snprintf never truncates.
  char line[64];
  for (int k = 0; k < count; ++k) {
    std::snprintf(line, sizeof line, "%g 0.5 %g%s", k / 64.0, 1 - k / 64.0, eol);
    text += line;
  }
  return text;
}

// Defaults to the colour engine's domain rule. The text goes in through c_str(), so ParseCube sees
// it only up to its first NUL. Any failure becomes nullopt, which the tables below read as size 0.
std::optional<CubeParseResult> Parse(const std::string& text, CubeDomainRule rule = CubeDomainRule::kColorEngine) {
  CubeParseResult r;
  if (!ParseCube(text.c_str(), rule, r)) return std::nullopt;
  return r;
}

// Entries are stored flat, three floats per entry, so entry k starts at index 3k.
std::vector<float> Triple(const CubeParseResult& r, int k) {
  return {r.entries[3 * k], r.entries[3 * k + 1], r.entries[3 * k + 2]};
}

TEST(CubeParser, RulesOnSmallTexts) {
  // Builds the two line-limit cases. In the 2000-character line, the first 1023 characters kept
  // are all blank, so that line gives no entry and the eight Data lines make size 2. A line of
  // 1018 spaces plus "1 1 1" is exactly 1023 characters and still counts as an entry, so only
  // Data(7) follows it.
  const std::string spaces1023(1023, ' ');
  // With no size line, the size is inferred only when the entry count is a perfect cube: 8 gives
  // 2, 27 gives 3, and 28 or 1 give no table. An explicit size of 1, or anything above 128, fails
  // the parse.
  const struct {
    const char* what;
    std::string text;
    int engineSize;    // 0: the colour engine's parse fails
    int rendererSize;  // 0: the renderer's parse fails
  } cases[] = {
      {"size 2, eight data lines", "LUT_3D_SIZE 2\n" + Data(8), 2, 2},
      {"size 2, a ninth data line is ignored", "LUT_3D_SIZE 2\n" + Data(9), 2, 2},
      {"no size line, 27 entries make 3", Data(27), 3, 3},
      {"no size line, 28 entries are no cube", Data(28), 0, 0},
      {"no size line, one entry", Data(1), 0, 0},
      {"size 1 (ignoring it would infer 2)", "LUT_3D_SIZE 1\n" + Data(8), 0, 0},
      {"size 129", "LUT_3D_SIZE 129\n" + Data(8), 0, 0},
      {"size 2000000000", "LUT_3D_SIZE 2000000000\n" + Data(8), 0, 0},
      {"size beyond 64 bits", "LUT_3D_SIZE 18446744073709551618\n" + Data(8), 0, 0},
      {"size line without a number is ignored", "LUT_3D_SIZE two\n" + Data(8), 2, 2},
      {"keywords are case-sensitive", "lut_3d_size 3\n" + Data(8), 2, 2},
      {"a later size line replaces an earlier", "LUT_3D_SIZE 3\n" + Data(8) + "LUT_3D_SIZE 2\n", 2, 2},
      {"too few entries", "LUT_3D_SIZE 3\n" + Data(26), 0, 0},
      {"entries beyond N^3 are ignored", "LUT_3D_SIZE 2\n" + Data(27), 2, 2},
      {"other keywords and free text are ignored",
       "TITLE 1 2 3\nLUT_1D_SIZE 16\nLUT_3D_INPUT_RANGE 0 1\nhello world\nDOMAIN_MAX 1\n# 1 2 3\n\n  \t\n" + Data(8), 2,
       2},
      {"the last line needs no line end", "LUT_3D_SIZE 2\n" + Data(7) + "1 1 1", 2, 2},
      {"NaN entry", "LUT_3D_SIZE 2\n" + Data(7) + "0.5 nan 0.5\n", 0, 0},
      {"infinite entry is clamped", "LUT_3D_SIZE 2\n" + Data(7) + "-inf 0 0\n", 2, 2},
      {"entry beyond float is clamped", "LUT_3D_SIZE 2\n" + Data(7) + "1e39 0 0\n", 2, 2},
      {"entry below float's smallest is 0", "LUT_3D_SIZE 2\n" + Data(7) + "1e-50 0 0\n", 2, 2},
      {"NaN domain", "DOMAIN_MAX 1 nan 1\n" + Data(8), 0, 0},
      {"two-number domain line is ignored", "DOMAIN_MIN 1 1\n" + Data(8), 2, 2},
      {"inverted domain", "DOMAIN_MIN 1 1 1\nDOMAIN_MAX 0 0 0\n" + Data(8), 2, 0},
      {"one inverted channel", "DOMAIN_MIN 0 1 0\nDOMAIN_MAX 1 0 1\n" + Data(8), 2, 0},
      {"one empty channel", "DOMAIN_MIN 0 0.5 0\nDOMAIN_MAX 1 0.5 1\n" + Data(8), 0, 0},
      {"a 2000-character line keeps its first 1023 characters, the rest is no line",
       spaces1023 + "1 1 1" + std::string(972, ' ') + "\n" + Data(8), 2, 2},
      {"a line of exactly 1023 characters is whole", std::string(1018, ' ') + "1 1 1\n" + Data(7), 2, 2},
  };
  // Each text is parsed under both rules. They disagree only on inverted domains, which the engine
  // accepts and the renderer refuses. An empty channel (min equal to max) fails under both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto engine = Parse(c.text, CubeDomainRule::kColorEngine);
    const auto renderer = Parse(c.text, CubeDomainRule::kRenderer);
    EXPECT_EQ(engine ? engine->size : 0, c.engineSize);
    EXPECT_EQ(renderer ? renderer->size : 0, c.rendererSize);
    if (engine) {
      // Only N³ entries are kept, so for N = 2 the vector holds 24 floats even when more data
      // lines follow.
      EXPECT_EQ(engine->entries.size(), static_cast<size_t>(3 * c.engineSize * c.engineSize * c.engineSize));
    }
  }
}

TEST(CubeParser, EntriesDomainsAndLineEnds) {
  // A ninth entry is ignored; the first eight stay in file order.
  const auto nine = Parse("LUT_3D_SIZE 2\n" + Data(9));
  ASSERT_TRUE(nine);
  // 7/64 and 0.5 are exact in binary, so the float comparison is exact.
  EXPECT_EQ(Triple(*nine, 7), (std::vector<float>{7 / 64.0f, 0.5f, 1 - 7 / 64.0f}));

  // Clamped to [0, 1], the comment dropped.
  const auto clamped = Parse("LUT_3D_SIZE 2\n  1.2 -0.5 0.5 # not 0.7\n" + Data(7));
  ASSERT_TRUE(clamped);
  // 1.2 clamps to 1 and -0.5 to 0. The "#" starts a comment, so its 0.7 is never read as a number.
  EXPECT_EQ(Triple(*clamped, 0), (std::vector<float>{1.0f, 0.0f, 0.5f}));

  // CRLF lines parse exactly like LF lines.
  const std::string lf = "TITLE \"t\"\nLUT_3D_SIZE 2\nDOMAIN_MIN 0.1 0.2 0.3\n" + Data(8);
  // Data's own lines end in CRLF too, so every line of this text carries the carriage return.
  std::string crlf = "TITLE \"t\"\r\nLUT_3D_SIZE 2\r\nDOMAIN_MIN 0.1 0.2 0.3\r\n" + Data(8, "\r\n");
  const auto a = Parse(lf), b = Parse(crlf);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->entries, b->entries);
  // The DOMAIN_MIN values are read as floats, so they equal the float literals 0.1f, 0.2f and
  // 0.3f.
  EXPECT_EQ(std::vector<float>(b->domainMin, b->domainMin + 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));

  // A two-number domain line leaves the default domain in force.
  const auto two = Parse("DOMAIN_MIN 0.2 0.3\nDOMAIN_MAX 0.9 0.8\n" + Data(8));
  ASSERT_TRUE(two);
  // Both bounds keep their defaults of 0 and 1 per channel.
  EXPECT_EQ(std::vector<float>(two->domainMin, two->domainMin + 3), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(std::vector<float>(two->domainMax, two->domainMax + 3), (std::vector<float>{1, 1, 1}));

  // Numbers beyond float's range, however written, clamp like any other.
  const auto beyond = Parse("LUT_3D_SIZE 2\n1e999 -1e999 0.5\ninf -inf INFINITY\n+Infinity -INF 0x1p999\n" + Data(5));
  ASSERT_TRUE(beyond);
  EXPECT_EQ(Triple(*beyond, 0), (std::vector<float>{1.0f, 0.0f, 0.5f}));
  // "inf -inf INFINITY" clamps to 1, 0, 1.
  EXPECT_EQ(Triple(*beyond, 1), (std::vector<float>{1.0f, 0.0f, 1.0f}));
  // +Infinity and 0x1p999 both lie above float's range and clamp to 1; -INF clamps to 0.
  EXPECT_EQ(Triple(*beyond, 2), (std::vector<float>{1.0f, 0.0f, 1.0f}));

  // The 1023 characters of an overlong line are matched like a line.
  const auto longLine = Parse("LUT_3D_SIZE 2\n0.25 0.5 0.75" + std::string(1987, ' ') + "junk\n" + Data(7));
  ASSERT_TRUE(longLine);
  EXPECT_EQ(Triple(*longLine, 0), (std::vector<float>{0.25f, 0.5f, 0.75f}));

  // scanf's reading of numbers: signs, no white space needed, hexadecimal,
  // anything after the third number ignored; in the "C" locale always.
  const auto numbers = Parse("LUT_3D_SIZE2\n+0.5-0.25 0x1p-2 trailing\n" + Data(7));
  ASSERT_TRUE(numbers);
  // "+0.5-0.25" splits into 0.5 and -0.25, which clamps to 0. 0x1p-2 is a hexadecimal float equal
  // to 0.25.
  EXPECT_EQ(Triple(*numbers, 0), (std::vector<float>{0.5f, 0.0f, 0.25f}));
}

TEST(CubeParser, PiecesParseLikeTheWhole) {
  // A 1500-character line of '5's is cut to a single long number, which gives no entry. A blank
  // line of exactly 1023 spaces follows, then CRLF data, then a final DOMAIN_MAX line with no line
  // end.
  const std::string text = "# lut\r\nLUT_3D_SIZE 2\r\n" + std::string(1500, '5') + " 1 1\n" + std::string(1023, ' ') +
                           "\n" + Data(8, "\r\n") + "DOMAIN_MAX 2 2 2";
  const auto whole = Parse(text);
  ASSERT_TRUE(whole);
  // The piece sizes cluster around the 1023-character limit. That way the overlong line and the
  // 1023-space line straddle Feed boundaries in every position, and a piece of 1 splits every CRLF
  // pair.
  for (size_t piece : {1u, 2u, 3u, 7u, 1022u, 1023u, 1024u, 1025u}) {
    SCOPED_TRACE(piece);
    CubeParser parser;
    // The last piece is the shorter remainder, so no Feed reads past the text.
    for (size_t at = 0; at < text.size(); at += piece) parser.Feed(text.data() + at, std::min(piece, text.size() - at));
    CubeParseResult r;
    // Finish must still parse the unterminated last line; the domainMax check below shows that it
    // does.
    ASSERT_TRUE(parser.Finish(CubeDomainRule::kColorEngine, r));
    EXPECT_EQ(r.entries, whole->entries);
    EXPECT_EQ(r.domainMax[2], 2.0f);
  }
  // The text ends at its first NUL byte, wherever the piece boundary is.
  CubeParser cut;
  // If the "LUT_3D_SIZE 1" after the NUL were read, the parse would fail.
  const std::string withNul = "LUT_3D_SIZE 2\n" + Data(8) + std::string(1, '\0') + "LUT_3D_SIZE 1\n";
  // The NUL falls in the second piece, not at a boundary.
  cut.Feed(withNul.data(), 5);
  cut.Feed(withNul.data() + 5, withNul.size() - 5);
  EXPECT_TRUE(cut.Done());
  CubeParseResult r;
  // Success shows that nothing after the NUL was parsed.
  EXPECT_TRUE(cut.Finish(CubeDomainRule::kColorEngine, r));
}

TEST(CubeTables, BothTablesFromOneParse) {
  // The domain bounds differ per channel. They are copied into both tables unchanged, even though
  // they lie outside [0, 1].
  std::string text = "LUT_3D_SIZE 2\nDOMAIN_MIN -0.5 0 0.25\nDOMAIN_MAX 1.5 2 0.75\n0.5 0 1\n";
  text += "0.1 0.2 0.3\n0.998 0.002 0.25\n" + Data(5);
  const auto parsed = Parse(text);
  ASSERT_TRUE(parsed);
  const auto engine = BuildColorEngineLut(*parsed);
  const auto render = BuildRenderLut(*parsed);
  EXPECT_EQ(engine->size, 2);
  EXPECT_EQ(render->size, 2);
  EXPECT_EQ(engine->domainMin[0], -0.5f);
  EXPECT_EQ(render->domainMax[1], 2.0f);
  EXPECT_EQ(engine->table, parsed->entries);
  // 8 entries × 3 channels, one byte each.
  ASSERT_EQ(engine->bytes.size(), 24u);
  // 8 entries × 4 channels of 16 bits: RGB plus an alpha channel.
  ASSERT_EQ(render->texels.size(), 32u);
  // Each byte is the value × 255 rounded to nearest. 0.5 gives 127.5, kept as 128. 0.3 gives 76.5,
  // kept as 77. 0.998 gives 254.49, kept as 254. 0.002 gives 0.51, kept as 1.
  EXPECT_EQ(std::vector<uint8_t>(engine->bytes.begin(), engine->bytes.begin() + 9),
            (std::vector<uint8_t>{128, 0, 255, 26, 51, 77, 254, 1, 64}));
  // Each texel is the value × 65535 rounded. 0.5 gives 32767.5, kept as 32768. 0.1 gives 6553.5,
  // kept as 6554. 0.998 gives 65403.9, kept as 65404. 0.002 gives 131.07, kept as 131. Every
  // fourth texel is the alpha.
  EXPECT_EQ(std::vector<uint16_t>(render->texels.begin(), render->texels.begin() + 12),
            (std::vector<uint16_t>{32768, 0, 65535, 65535, 6554, 13107, 19661, 65535, 65404, 131, 16384, 65535}));
  // Alpha is always fully opaque, whatever the entry.
  for (size_t i = 3; i < render->texels.size(); i += 4) EXPECT_EQ(render->texels[i], 65535);
}

// Files through the colour engine's loader, which logs the failure.
class CubeFiles : public testing::Test {
 protected:
  // Logging must be on before any load, because RefusedAsParseError counts the failure lines that
  // loads write.
  void SetUp() override {
    ASSERT_EQ(OVIX_Init(), OVIX_OK);
    ASSERT_EQ(OVIX_EnableLog(1), 0);
    engine_ = OVIX_CreateVideoColorEngine();
  }
  void TearDown() override { OVIX_DestroyPort(engine_); }
  std::string Path(const std::string& name) { return temp_.File(name); }
  std::string Write(const std::string& name, const std::string& text) { return temp_.Write(name, text); }
  // The loader takes a UTF-16 path, so the UTF-8 temp path is converted first.
  int Load(const std::string& path) {
    std::u16string wide;
    sys::Utf8ToUtf16(path, wide);
    return OVIX_LoadVideoColorEngineCubeFile(engine_, wide.c_str());
  }
  // Passes only if the load fails and exactly one parse-error line names this path. Each case
  // writes a file with its own name, so the count cannot pick up another case's line.
  bool RefusedAsParseError(const std::string& path) {
    return Load(path) == OVIX_ERR_FAILED &&
           CountLogLines("ColorEngine load cube failed: parse error path=" + path) == 1;
  }
  OvixPortHandle engine_ = nullptr;
  // Every file the tests write lives in this temporary directory under the given prefix.
  TempDir temp_{"ovix_cube"};
};

TEST_F(CubeFiles, BrokenFilesFailWithTheParseErrorLine) {
  // 17³ = 4913 lines. A table this size loads, so the truncated copy below fails only for its
  // missing entries.
  std::string full = "LUT_3D_SIZE 17\n" + Data(17 * 17 * 17);
  ASSERT_EQ(Load(Write("whole.cube", full)), OVIX_OK);
  // Cutting the text in half leaves far fewer than 4913 entries.
  EXPECT_TRUE(RefusedAsParseError(Write("truncated.cube", full.substr(0, full.size() / 2))));

  // A fixed seed makes the noise the same on every run.
  std::mt19937 rng(1);
  std::string binary(1 << 16, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  binary[0] = '1';  // text up to the first NUL: not a table
  EXPECT_TRUE(RefusedAsParseError(Write("binary.cube", binary)));
  EXPECT_TRUE(RefusedAsParseError(Write("nan.cube", "LUT_3D_SIZE 2\n" + Data(4) + "NAN 0 0\n" + Data(3))));
  // Unlike a NaN, an infinity is a number out of range: it clamps.
  EXPECT_EQ(Load(Write("inf.cube", "LUT_3D_SIZE 2\n" + Data(4) + "0 INFINITY -1e999\n" + Data(3))), OVIX_OK);
  // A size line of 2000000000 is refused before any entry is read.
  EXPECT_TRUE(RefusedAsParseError(Write("huge_size.cube", "LUT_3D_SIZE 2000000000\n" + Data(8))));
  // Eight lines of 100,000 characters, each a single long number.
  std::string longLines = "LUT_3D_SIZE 2\n";
  // Each line is 100000 characters. Only its first 1023 are kept, and they form a single number,
  // so no line yields three values and no entry is read.
  for (int i = 0; i < 8; ++i) longLines += "0." + std::string(99998, '5') + "\n";
  EXPECT_TRUE(RefusedAsParseError(Write("long_lines.cube", longLines)));
  EXPECT_TRUE(RefusedAsParseError(Write("empty.cube", "")));

  // The renderer's loader refuses what the colour engine accepts.
  const std::string inverted = Write("inverted.cube", "DOMAIN_MIN 1 1 1\nDOMAIN_MAX 0 0 0\n" + Data(8));
  // The colour engine's loader accepts the inverted domain.
  EXPECT_EQ(Load(inverted), OVIX_OK);
  std::u16string wide;
  sys::Utf8ToUtf16(inverted, wide);
  CubeParseResult parsed;
  // The same file, parsed directly under each rule, splits the two outcomes.
  EXPECT_EQ(LoadCubeFile(wide.c_str(), CubeDomainRule::kRenderer, parsed), CubeLoadStatus::kParseError);
  EXPECT_EQ(LoadCubeFile(wide.c_str(), CubeDomainRule::kColorEngine, parsed), CubeLoadStatus::kOk);
  // An empty path is refused before any open is tried, with its own status.
  EXPECT_EQ(LoadCubeFile(u"", CubeDomainRule::kRenderer, parsed), CubeLoadStatus::kInvalidPath);
  EXPECT_EQ(LoadCubeFile(u"/no/such/file.cube", CubeDomainRule::kRenderer, parsed), CubeLoadStatus::kOpenFailed);
  // 0xD800 with no partner cannot be converted to a path, so the open fails.
  const char16_t loneSurrogate[] = {u'/', 0xD800, u'x', 0};
  EXPECT_EQ(LoadCubeFile(loneSurrogate, CubeDomainRule::kRenderer, parsed), CubeLoadStatus::kOpenFailed);
  // The log form replaces the unconvertible unit with '?'.
  EXPECT_EQ(CubePathForLog(loneSurrogate), "/?x");
}

// Returns the process's peak resident size, which getrusage reports in kilobytes on Linux. Because
// it is a peak, it can only grow.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// 259³ = 17,373,979 lines of 12 bytes is 208,487,748 bytes.
TEST_F(CubeFiles, AnEnormousFileFailsInBoundedMemory) {
  // 259^3 entries, about 208 MB: a whole cube, but larger than any grid.
  const std::string path = Path("enormous.cube");
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block;
    // 65536 copies of a 12-byte line, written in blocks so the file never has to sit whole in
    // memory.
    for (int i = 0; i < 1 << 16; ++i) block += "0.5 0.5 0.5\n";
    const long long lines = 259LL * 259 * 259;
    for (long long done = 0; done < lines; done += 1 << 16) {
      const long long n = std::min<long long>(1 << 16, lines - done);
      // fwrite with item size 12 writes whole lines. The final block writes only the lines that
      // remain.
      ASSERT_EQ(std::fwrite(block.data(), 12, static_cast<size_t>(n), f), static_cast<size_t>(n));
    }
    std::fclose(f);
  }
  // 208,487,748 / 1024 = 203,601 KB in integer division.
  const long fileKb = 259L * 259 * 259 * 12 / 1024;
  // Taken after the file is written, so only the load's own growth counts against the limit.
  const long before = PeakRssKb();
  EXPECT_TRUE(RefusedAsParseError(path));
  // At most the largest grid's entries are held, never the file: the peak
  // grows by less than the file's size even with a sanitizer's shadow memory.
  EXPECT_LT(PeakRssKb() - before, fileKb);
}

}  // namespace
}  // namespace ovix::test
