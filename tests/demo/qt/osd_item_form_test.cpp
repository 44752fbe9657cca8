// The overlay dialog's rules without widgets: completing the item, the
// fields it opens with, reading them back on OK, and the colour chooser's
// colour form.
#include "osd_item_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "dialog_text.h"

namespace ovix::demo {
namespace {

// A zeroed item, the same starting point the dialog tests use.
OvixOsdItem Blank() {
  OvixOsdItem item;
  std::memset(&item, 0, sizeof item);
  return item;
}

// Reads a fixed-capacity wide text field back as a QString.
QString Text(const OvixWChar* field, std::size_t capacity) {
  return FromOvixText(field, capacity);
}

// One colour round trip: argb is the item colour, chooser the value expected for the colour
// chooser, and back the value FromChooserColour gives for that chooser value.
struct ColourCase {
  uint32_t argb;
  uint32_t chooser;
  uint32_t back;  // the chooser's colour coming back as an item colour
};

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

// ToChooserColour swaps the red and blue bytes and clears alpha; FromChooserColour swaps them back
// and forces alpha to 0xFF. For example, 0x80123456 goes to 0x00563412 and returns as 0xFF123456,
// so the original alpha is lost.
TEST_P(ColourTest, RedAndBlueSwapAndChosenColoursAreOpaque) {
  EXPECT_EQ(ToChooserColour(GetParam().argb), GetParam().chooser);
  EXPECT_EQ(FromChooserColour(GetParam().chooser), GetParam().back);
}

// The last case shows that even fully transparent black comes back as opaque black 0xFF000000.
INSTANTIATE_TEST_SUITE_P(Colours, ColourTest,
                         ::testing::Values(ColourCase{0xFFFF0000u, 0x000000FFu, 0xFFFF0000u},
                                           ColourCase{0xFF0000FFu, 0x00FF0000u, 0xFF0000FFu},
                                           ColourCase{0xFF00FF00u, 0x0000FF00u, 0xFF00FF00u},
                                           ColourCase{0x80123456u, 0x00563412u, 0xFF123456u},
                                           ColourCase{0x00000000u, 0x00000000u, 0xFF000000u}));

TEST(OsdColours, ChooserHighByteIgnored) {
  // The chooser's top byte (0x7F here) takes no part in the result; alpha is always set to 0xFF.
  EXPECT_EQ(FromChooserColour(0x7F563412u), 0xFF123456u);
}

// Inputs for CompleteOsdItem, followed by the values expected after completion.
struct CompletionCase {
  const char* name;
  OsdVariant variant;
  float opacity;
  uint32_t color;
  uint32_t backColor;
  int32_t size;
  float expectOpacity;
  uint32_t expectColor;
  uint32_t expectBack;
  int32_t expectSize;
};

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(CompletionTest, FillsWhatTheItemLeavesOpen) {
  const CompletionCase& c = GetParam();
  OvixOsdItem item = Blank();
  item.opacity = c.opacity;
  item.color = c.color;
  item.backColor = c.backColor;
  item.size = c.size;
  // CompleteOsdItem changes the item in place and touches only the fields checked below.
  CompleteOsdItem(item, c.variant);
  EXPECT_FLOAT_EQ(item.opacity, c.expectOpacity);
  EXPECT_EQ(item.color, c.expectColor);
  EXPECT_EQ(item.backColor, c.expectBack);
  EXPECT_EQ(item.size, c.expectSize);
}

// Opacity is replaced by 1.0 when it is zero, negative or NaN, and kept otherwise, as with 0.25.
// Colour, background and size are filled only when zero. The nonzero values 1, 2 and 1 in
// NegativeOpacity survive, and an image item's zero size stays 0 instead of becoming 36.
INSTANTIATE_TEST_SUITE_P(
    Items, CompletionTest,
    ::testing::Values(
        CompletionCase{"TextBlank", OsdVariant::Text, 0.0f, 0, 0, 0, 1.0f, 0xFFFFFFFFu, 0xFF000000u, 36},
        CompletionCase{"ImageBlank", OsdVariant::Image, 0.0f, 0, 0, 0, 1.0f, 0xFFFFFFFFu, 0xFF000000u, 0},
        CompletionCase{"NegativeOpacity", OsdVariant::Text, -0.5f, 1, 2, 1, 1.0f, 1, 2, 1},
        CompletionCase{"NaNOpacity", OsdVariant::Text, NAN, 1, 2, 20, 1.0f, 1, 2, 20},
        CompletionCase{"SetValuesKept", OsdVariant::Text, 0.25f, 0x11223344u, 0x80000000u, 12, 0.25f,
                       0x11223344u, 0x80000000u, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// Fields built from a completed blank text item: default text and font, size "36", position "0", a
// 400 x 80 box, and opacity printed with two decimals as "1.00".
TEST(OsdFields, TextDefaultsWhenTheItemIsEmpty) {
  OvixOsdItem item = Blank();
  CompleteOsdItem(item, OsdVariant::Text);
  const OsdFields fields = InitialOsdFields(item, OsdVariant::Text);
  EXPECT_EQ(fields.text, "ovixcapture OSD");
  EXPECT_EQ(fields.fontName, "Microsoft YaHei UI");
  EXPECT_EQ(fields.size, "36");
  EXPECT_EQ(fields.x, "0");
  EXPECT_EQ(fields.width, "400");
  EXPECT_EQ(fields.height, "80");
  EXPECT_EQ(fields.opacity, "1.00");
  EXPECT_FALSE(fields.transparent);
}

// This item is not completed, yet a zero width and height still open as the image defaults 160 x
// 120. Opacity 0.456 is rounded to two decimals as "0.46", and a negative y is shown with its
// sign.
TEST(OsdFields, ImageDefaultsAndItemValues) {
  OvixOsdItem item = Blank();
  item.x = 20;
  item.y = -4;
  item.opacity = 0.456f;
  item.transparent = 1;
  ToOvixText(QStringLiteral("/tmp/logo.bmp"), item.imagePath, OVIX_PATH_SIZE);
  const OsdFields fields = InitialOsdFields(item, OsdVariant::Image);
  EXPECT_EQ(fields.imagePath, "/tmp/logo.bmp");
  EXPECT_EQ(fields.x, "20");
  EXPECT_EQ(fields.y, "-4");
  EXPECT_EQ(fields.width, "160");
  EXPECT_EQ(fields.height, "120");
  EXPECT_EQ(fields.opacity, "0.46");
  EXPECT_TRUE(fields.transparent);
}

// A field set in which every field holds a value, so each test changes only what it examines.
OsdFields Filled() {
  OsdFields f;
  f.text = QStringLiteral("Hello");
  f.fontName = QStringLiteral("Arial");
  f.size = QStringLiteral("48");
  f.imagePath = QStringLiteral("/tmp/a.bmp");
  f.x = QStringLiteral("10");
  f.y = QStringLiteral("11");
  f.width = QStringLiteral("300");
  f.height = QStringLiteral("90");
  f.opacity = QStringLiteral("0.5");
  f.transparent = true;
  return f;
}

struct NumberCase {
  const char* name;
  const char* x;
  const char* opacity;
  int32_t expectX;
  float expectOpacity;
};

class OsdNumberTest : public ::testing::TestWithParam<NumberCase> {};

// Numbers are read from their leading digits: "12px" gives 12 and "0.3x" gives 0.3. Text with no
// number gives 0 for both x and opacity. An empty opacity instead gives 1.0 while an empty x gives
// 0.
TEST_P(OsdNumberTest, ReadBackOfNumbers) {
  OsdFields f = Filled();
  f.x = QString::fromLatin1(GetParam().x);
  f.opacity = QString::fromLatin1(GetParam().opacity);
  OvixOsdItem item = Blank();
  ASSERT_EQ(ReadOsdFields(f, OsdVariant::Text, item), OsdReadResult::Accepted);
  EXPECT_EQ(item.x, GetParam().expectX);
  EXPECT_FLOAT_EQ(item.opacity, GetParam().expectOpacity);
}

INSTANTIATE_TEST_SUITE_P(Fields, OsdNumberTest,
                         ::testing::Values(NumberCase{"EmptyXIsZeroEmptyOpacityIsOne", "", "", 0, 1.0f},
                                           NumberCase{"Plain", "25", "0.75", 25, 0.75f},
                                           NumberCase{"TrailingText", "12px", "0.3x", 12, 0.3f},
                                           NumberCase{"NoNumber", "abc", "abc", 0, 0.0f},
                                           NumberCase{"Signed", "-7", "1", -7, 1.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading as text stores text, font and size, and blanks the image path even though the item held
// "/old.bmp". Accepting also sets visible to 1.
TEST(OsdReadBack, TextItem) {
  OvixOsdItem item = Blank();
  ToOvixText(QStringLiteral("/old.bmp"), item.imagePath, OVIX_PATH_SIZE);
  ASSERT_EQ(ReadOsdFields(Filled(), OsdVariant::Text, item), OsdReadResult::Accepted);
  EXPECT_EQ(item.visible, 1);
  EXPECT_EQ(item.x, 10);
  EXPECT_EQ(item.y, 11);
  EXPECT_EQ(item.width, 300);
  EXPECT_EQ(item.height, 90);
  EXPECT_EQ(item.transparent, 1);
  EXPECT_EQ(item.size, 48);
  EXPECT_EQ(Text(item.text, OVIX_OSD_TEXT_SIZE), "Hello");
  EXPECT_EQ(Text(item.fontName, OVIX_OSD_FONT_NAME_SIZE), "Arial");
  EXPECT_EQ(Text(item.imagePath, OVIX_PATH_SIZE), "");
}

// An empty font or size falls back to the same defaults the fields open with.
TEST(OsdReadBack, TextDefaultsForEmptyFontAndSize) {
  OsdFields f = Filled();
  f.fontName.clear();
  f.size.clear();
  OvixOsdItem item = Blank();
  ASSERT_EQ(ReadOsdFields(f, OsdVariant::Text, item), OsdReadResult::Accepted);
  EXPECT_EQ(Text(item.fontName, OVIX_OSD_FONT_NAME_SIZE), "Microsoft YaHei UI");
  EXPECT_EQ(item.size, 36);
}

// Overlong text and font name are truncated, not refused, and the read is still Accepted.
TEST(OsdReadBack, TextsCutToTheirLimits) {
  OsdFields f = Filled();
  f.text = QString(600, u'a');
  f.fontName = QString(100, u'f');
  OvixOsdItem item = Blank();
  ASSERT_EQ(ReadOsdFields(f, OsdVariant::Text, item), OsdReadResult::Accepted);
  EXPECT_EQ(Text(item.text, OVIX_OSD_TEXT_SIZE).size(), 511);
  EXPECT_EQ(Text(item.fontName, OVIX_OSD_FONT_NAME_SIZE).size(), 63);
}

// Reading as image stores the path and clears the variant's unused parts: the old text becomes
// empty and size becomes 0.
TEST(OsdReadBack, ImageItemDropsTextAndSize) {
  OvixOsdItem item = Blank();
  ToOvixText(QStringLiteral("old text"), item.text, OVIX_OSD_TEXT_SIZE);
  item.size = 30;
  ASSERT_EQ(ReadOsdFields(Filled(), OsdVariant::Image, item), OsdReadResult::Accepted);
  EXPECT_EQ(Text(item.imagePath, OVIX_PATH_SIZE), "/tmp/a.bmp");
  EXPECT_EQ(Text(item.text, OVIX_OSD_TEXT_SIZE), "");
  EXPECT_EQ(item.size, 0);
  EXPECT_EQ(item.visible, 1);
}

// An empty image path is rejected before any field is written: x keeps 5 and visible stays 0,
// though Filled() would set x to 10.
TEST(OsdReadBack, ImageWithoutFileRefusedAndItemUntouched) {
  OsdFields f = Filled();
  f.imagePath.clear();
  OvixOsdItem item = Blank();
  item.x = 5;
  EXPECT_EQ(ReadOsdFields(f, OsdVariant::Image, item), OsdReadResult::MissingImage);
  EXPECT_EQ(item.x, 5);
  EXPECT_EQ(item.visible, 0);
}

}  // namespace
}  // namespace ovix::demo
