// The real overlay dialog in both variants, driven through its named
// controls.
#include "osd_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <cstring>

#include "dialog_test_support.h"
#include "dialog_text.h"

namespace ovix::demo {
namespace {

using test::Control;

// Fixture for the dialog tests. SetUpTestSuite makes sure the application exists once before any
// widget is built. Each test gets a fresh item and a fresh set of recorded services, so message,
// chooser and file-dialog records never carry over between tests.
class OsdDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureApplication(); }
  // The item starts all zero, so the dialog's completion supplies opacity, colours and size. The
  // cancel case in RunWritesBackOnAcceptanceOnly relies on this: item_.opacity stays 0 there
  // because the completed copy is never written back.
  OsdDialogTest() { std::memset(&item_, 0, sizeof item_); }
  OvixOsdItem item_;
  test::RecordedServices recorded_;
};

// Reads the current text of the line edit whose object name is id.
QString Edit(QWidget* dialog, const char* id) {
  return Control<QLineEdit>(dialog, id)->text();
}

// A zeroed item in the text variant shows the completed defaults in its controls, and the
// completion is visible through Item() before OK: white 0xFFFFFFFF text on black 0xFF000000
// background.
TEST_F(OsdDialogTest, TextVariantOpensOnCompletedDefaults) {
  COsdDlg dialog(OsdVariant::Text, item_, recorded_.Services());
  EXPECT_EQ(dialog.objectName(), "OvixMfcTextOsdDialogV331");
  EXPECT_EQ(dialog.windowTitle(), "Text OSD");
  // 520 x 330, widened to hold "Text Color" and "Cancel" whole.
  EXPECT_EQ(dialog.height(), 330);
  EXPECT_GE(dialog.width(), 520);
  // Checks that each direct child widget lies wholly inside the dialog. A failure prints the
  // child's object name so the clipped control can be found.
  for (const QWidget* child : dialog.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    EXPECT_TRUE(dialog.rect().contains(child->geometry())) << child->objectName().toStdString();
  EXPECT_EQ(Edit(&dialog, "3001"), "ovixcapture OSD");
  auto* font = Control<QComboBox>(&dialog, "3013");
  EXPECT_EQ(test::Items(font),
            QStringList({"Microsoft YaHei UI", "Microsoft YaHei", "SimSun", "Segoe UI", "Arial"}));
  EXPECT_EQ(font->currentText(), "Microsoft YaHei UI");
  EXPECT_EQ(Edit(&dialog, "3007"), "36");
  EXPECT_EQ(Edit(&dialog, "3004"), "400");
  EXPECT_EQ(Edit(&dialog, "3005"), "80");
  EXPECT_EQ(Edit(&dialog, "3006"), "1.00");
  EXPECT_EQ(Control<QPushButton>(&dialog, "3008")->text(), "Text Color");
  EXPECT_EQ(Control<QPushButton>(&dialog, "3009")->text(), "Background Color");
  EXPECT_EQ(Control<QCheckBox>(&dialog, "3010")->text(), "Transparent Background");
  // The text variant has no image path edit.
  EXPECT_EQ(dialog.findChild<QLineEdit*>("3011"), nullptr);
  EXPECT_EQ(dialog.Item().color, 0xFFFFFFFFu);
  EXPECT_EQ(dialog.Item().backColor, 0xFF000000u);
}

TEST_F(OsdDialogTest, ImageVariantOpensOnCompletedDefaults) {
  // Set before construction so the checkbox is seen to open checked from the item.
  item_.transparent = 1;
  COsdDlg dialog(OsdVariant::Image, item_, recorded_.Services());
  EXPECT_EQ(dialog.objectName(), "OvixMfcImageOsdDialogV331");
  EXPECT_EQ(dialog.windowTitle(), "Image OSD");
  EXPECT_EQ(dialog.size(), QSize(620, 330));
  EXPECT_EQ(Edit(&dialog, "3011"), "");
  EXPECT_EQ(Edit(&dialog, "3004"), "160");
  EXPECT_EQ(Edit(&dialog, "3005"), "120");
  EXPECT_TRUE(Control<QCheckBox>(&dialog, "3010")->isChecked());
  EXPECT_EQ(Control<QCheckBox>(&dialog, "3010")->text(), "Transparent Background Color");
  EXPECT_EQ(Control<QPushButton>(&dialog, "3009")->text(), "Choose Key Color");
  EXPECT_EQ(Control<QPushButton>(&dialog, "3012")->text(), "Browse...");
  // The image variant has no overlay text edit.
  EXPECT_EQ(dialog.findChild<QLineEdit*>("3001"), nullptr);
}

// OK with an empty image path gives exactly one warning and leaves the dialog open and unaccepted.
// Browsing then OK shows the same dialog can still be accepted afterwards.
TEST_F(OsdDialogTest, ImageWithoutFileIsRefusedWithItsMessage) {
  COsdDlg dialog(OsdVariant::Image, item_, recorded_.Services());
  dialog.show();
  test::Click(&dialog, "2008");
  ASSERT_EQ(recorded_.messages.size(), 1u);
  EXPECT_EQ(recorded_.messages[0].first, OvixDemoMessageIcon::Warning);
  EXPECT_EQ(recorded_.messages[0].second, "Please select a BMP file.");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.Accepted());

  // Browsing fills the path; then OK goes through.
  recorded_.fileAnswer = QStringLiteral("/tmp/logo.bmp");
  test::Click(&dialog, "3012");
  EXPECT_EQ(recorded_.fileDialogs, 1);
  EXPECT_EQ(Edit(&dialog, "3011"), "/tmp/logo.bmp");
  test::Click(&dialog, "2008");
  EXPECT_TRUE(dialog.Accepted());
  EXPECT_EQ(FromOvixText(dialog.Item().imagePath, OVIX_PATH_SIZE), "/tmp/logo.bmp");
  // An accepted image item has size 0 even though the text default is 36.
  EXPECT_EQ(dialog.Item().size, 0);
}

// No fileAnswer is set, so the recorded file dialog returns nothing. A cancelled browse must leave
// the typed path in place rather than clearing it.
TEST_F(OsdDialogTest, BrowseCancelledKeepsThePath) {
  COsdDlg dialog(OsdVariant::Image, item_, recorded_.Services());
  test::Type(&dialog, "3011", QStringLiteral("/keep.bmp"));
  test::Click(&dialog, "3012");
  EXPECT_EQ(Edit(&dialog, "3011"), "/keep.bmp");
}

// Empty numeric fields read back differently: x reads 0, opacity reads 1.0, size falls back to 36
// and the empty font combo to its first font. The untouched text edit keeps its default.
TEST_F(OsdDialogTest, EmptyFieldsReadAsZeroAndFullOpacity) {
  COsdDlg dialog(OsdVariant::Text, item_, recorded_.Services());
  dialog.show();
  test::Type(&dialog, "3002", QString());
  test::Type(&dialog, "3006", QString());
  test::Type(&dialog, "3007", QString());
  test::Type(&dialog, "3013", QString());
  // The minus sign is dropped, so the edit holds "12" and y reads back as 12.
  test::Type(&dialog, "3003", QStringLiteral("-12"));  // a numeric edit takes digits only
  test::Click(&dialog, "2008");
  ASSERT_TRUE(dialog.Accepted());
  EXPECT_EQ(dialog.Item().x, 0);
  EXPECT_EQ(dialog.Item().y, 12);
  EXPECT_FLOAT_EQ(dialog.Item().opacity, 1.0f);
  EXPECT_EQ(dialog.Item().size, 36);
  EXPECT_EQ(dialog.Item().visible, 1);
  EXPECT_EQ(FromOvixText(dialog.Item().fontName, OVIX_OSD_FONT_NAME_SIZE), "Microsoft YaHei UI");
  EXPECT_EQ(FromOvixText(dialog.Item().text, OVIX_OSD_TEXT_SIZE), "ovixcapture OSD");
}

// The chooser receives each colour with red and blue swapped and alpha cleared: 0x80123456 becomes
// 0x00563412. Its answer 0x00FF8000 comes back swapped and opaque as 0xFF0080FF. A cancelled
// choice keeps the background as it was, partial alpha 0x40 included.
TEST_F(OsdDialogTest, ColourButtonsOpenTheChooserSwappedAndTakeItsAnswerOpaque) {
  item_.color = 0x80123456u;
  item_.backColor = 0x40ABCDEFu;
  COsdDlg dialog(OsdVariant::Text, item_, recorded_.Services());
  recorded_.chooserAnswer = 0x00FF8000u;  // blue FF, green 80, red 00
  test::Click(&dialog, "3008");
  // An empty optional answer makes the recorded chooser report a cancel.
  recorded_.chooserAnswer.reset();  // cancelled: the background stays
  test::Click(&dialog, "3009");
  ASSERT_EQ(recorded_.chooserOpenedWith, (std::vector<uint32_t>{0x00563412u, 0x00EFCDABu}));
  test::Click(&dialog, "2008");
  ASSERT_TRUE(dialog.Accepted());
  EXPECT_EQ(dialog.Item().color, 0xFF0080FFu);
  EXPECT_EQ(dialog.Item().backColor, 0x40ABCDEFu);
}

// In the image variant the key colour button edits backColor. The zero item is completed to opaque
// black, so the chooser opens with 0x00000000. The answer 0x000000FF maps to 0xFFFF0000, and
// Item() shows it at once, without OK.
TEST_F(OsdDialogTest, KeyColourOfTheImageVariant) {
  COsdDlg dialog(OsdVariant::Image, item_, recorded_.Services());
  recorded_.chooserAnswer = 0x000000FFu;
  test::Click(&dialog, "3009");
  EXPECT_EQ(recorded_.chooserOpenedWith, (std::vector<uint32_t>{0x00000000u}));  // completed black
  EXPECT_EQ(dialog.Item().backColor, 0xFFFF0000u);
}

// WhileModal runs the first lambda, which blocks in the modal dialog, while the second lambda
// drives the open dialog. Cancel returns false and leaves *item untouched, completion included. OK
// writes back every field: typed values plus completed defaults, such as opacity 1 and white text.
TEST_F(OsdDialogTest, RunWritesBackOnAcceptanceOnly) {
  ToOvixText(QStringLiteral("Before"), item_.text, OVIX_OSD_TEXT_SIZE);
  item_.width = 200;
  bool accepted = true;
  test::WhileModal([&] { accepted = RunOsdDialog(nullptr, OsdVariant::Text, &item_, recorded_.Services()); },
                   [](QWidget* dialog) {
                     test::Type(dialog, "3001", QStringLiteral("Changed"));
                     test::Click(dialog, "2009");
                   });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(FromOvixText(item_.text, OVIX_OSD_TEXT_SIZE), "Before");
  EXPECT_EQ(item_.opacity, 0.0f);

  test::WhileModal([&] { accepted = RunOsdDialog(nullptr, OsdVariant::Text, &item_, recorded_.Services()); },
                   [](QWidget* dialog) {
                     test::Type(dialog, "3001", QStringLiteral("Changed"));
                     test::Type(dialog, "3013", QStringLiteral("SimSun"));
                     test::Type(dialog, "3004", QStringLiteral("250"));
                     test::Click(dialog, "2008");
                   });
  EXPECT_TRUE(accepted);
  EXPECT_EQ(FromOvixText(item_.text, OVIX_OSD_TEXT_SIZE), "Changed");
  EXPECT_EQ(FromOvixText(item_.fontName, OVIX_OSD_FONT_NAME_SIZE), "SimSun");
  EXPECT_EQ(item_.width, 250);
  EXPECT_FLOAT_EQ(item_.opacity, 1.0f);
  EXPECT_EQ(item_.color, 0xFFFFFFFFu);
  // A null item makes RunOsdDialog return false.
  EXPECT_FALSE(RunOsdDialog(nullptr, OsdVariant::Text, nullptr, recorded_.Services()));
}

}  // namespace
}  // namespace ovix::demo
