// The crop dialog: the rectangle shown as signed integers, and OK refusing
// a rectangle without area silently.
#include "crop_dialog.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <string>

#include "crop_form.h"
#include "dialog_test_support.h"

namespace ovix::demo {
namespace {

using test::Control;

// One row of the parameterised OK test. name becomes the test's suffix, width and height are typed
// as text, and accepted says whether OK should close the dialog.
struct CropCase {
  const char* name;
  const char* width;
  const char* height;
  bool accepted;
};

class CropDialogTest : public ::testing::TestWithParam<CropCase> {
 protected:
  // Runs once for the suite, before any dialog is built.
  static void SetUpTestSuite() { test::EnsureApplication(); }
};

TEST_P(CropDialogTest, OkNeedsAPositiveWidthAndHeight) {
  CCropDlg dialog(OvixCropRect{0, 0, 640, 480});
  dialog.show();
  // x and y stay at -8 and 16 in every case to show that negative offsets pass. Only width and
  // height vary.
  test::Type(&dialog, "1003", QStringLiteral("-8"));
  test::Type(&dialog, "1004", QStringLiteral("16"));
  test::Type(&dialog, "1005", QString::fromLatin1(GetParam().width));
  test::Type(&dialog, "1006", QString::fromLatin1(GetParam().height));
  test::Click(&dialog, "1");
  // A refused OK leaves the dialog open with a Rejected result, so both checks separate the two
  // outcomes.
  EXPECT_EQ(dialog.isVisible(), !GetParam().accepted);
  EXPECT_EQ(dialog.result(), GetParam().accepted ? QDialog::Accepted : QDialog::Rejected);
  if (GetParam().accepted) {
    EXPECT_EQ(dialog.Rect().x, -8);
    EXPECT_EQ(dialog.Rect().y, 16);
    // stoi is reached only for accepted rows, whose width and height are plain digits.
    EXPECT_EQ(dialog.Rect().w, std::stoi(GetParam().width));
    EXPECT_EQ(dialog.Rect().h, std::stoi(GetParam().height));
  } else {
    EXPECT_EQ(dialog.Rect().w, 640);  // untouched until accepted
    EXPECT_EQ(dialog.Rect().h, 480);
  }
}

INSTANTIATE_TEST_SUITE_P(Rects, CropDialogTest,
                         ::testing::Values(CropCase{"Accepted", "320", "240", true},
                                           CropCase{"ZeroWidth", "0", "240", false},
                                           CropCase{"ZeroHeight", "320", "0", false},
                                           CropCase{"NegativeWidth", "-1", "240", false},
                                           CropCase{"EmptyHeight", "320", "", false},
                                           CropCase{"OnePixel", "1", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CropDialog, ShowsTheRectangleAsSignedIntegers) {
  test::EnsureApplication();
  CCropDlg dialog(OvixCropRect{-5, 7, 100, 50});
  EXPECT_EQ(dialog.windowTitle(), "Video Crop");
  EXPECT_EQ(Control<QLineEdit>(&dialog, "1003")->text(), "-5");
  EXPECT_EQ(Control<QLineEdit>(&dialog, "1004")->text(), "7");
  EXPECT_EQ(Control<QLineEdit>(&dialog, "1005")->text(), "100");
  EXPECT_EQ(Control<QLineEdit>(&dialog, "1006")->text(), "50");
  test::Click(&dialog, "2");
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST(CropForm, ReadBack) {
  // A zero width makes the whole read return no value, even though the other fields parse.
  EXPECT_FALSE(ReadCropFields({"1", "2", "0", "5"}).has_value());
  // Leading spaces and a plus sign are accepted and trailing non-digits are dropped, so "20abc"
  // reads as 20.
  const auto rect = ReadCropFields({" -3", "+4", "10", "20abc"});
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->x, -3);
  EXPECT_EQ(rect->y, 4);
  EXPECT_EQ(rect->w, 10);
  EXPECT_EQ(rect->h, 20);
}

}  // namespace
}  // namespace ovix::demo
