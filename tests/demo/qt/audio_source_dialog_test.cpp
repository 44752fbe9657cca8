// The audio source dialog: its list from the library's endpoints and from
// names that are not UTF-8, and what OK and Cancel hand back.
#include "audio_source_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>

#include "dialog_test_support.h"
#include "ovixcapture.h"

namespace ovix::demo {
namespace {

using test::Control;

// The fixture initialises the library once per suite, so the default-constructed dialog can list
// its endpoints.
class AudioSourceDialogTest : public test::LibraryEnvironment {};

TEST_F(AudioSourceDialogTest, ListsTheLibrarysEndpointsAndSelectsTheFirst) {
  CAudioSourceDlg dialog;
  EXPECT_EQ(dialog.windowTitle(), "Properties: Audio Input Capture");
  auto* list = Control<QComboBox>(&dialog, "1001");
  // The expected count comes from the library, so the test holds for any number of endpoints as
  // long as there is at least one.
  const int count = OVIX_GetAudioInputDeviceCount();
  ASSERT_GE(count, 1);
  ASSERT_EQ(list->count(), count);
  EXPECT_EQ(list->currentIndex(), 0);
  // Items read "index: name", and the last endpoint must be the library's test tone. With three
  // endpoints that item is "2: ovixcapture Test Tone".
  EXPECT_EQ(list->itemText(count - 1), QStringLiteral("%1: ovixcapture Test Tone").arg(count - 1));
  EXPECT_EQ(Control<QPushButton>(&dialog, "1")->text(), "OK");
  EXPECT_EQ(Control<QPushButton>(&dialog, "2")->text(), "Cancel");
}

TEST_F(AudioSourceDialogTest, OkStoresTheChosenDevice) {
  const std::vector<AudioDeviceEntry> devices{{0, "Line In"}, {1, "Mic"}, {2, "USB Audio"}};
  // Each index is tried on a fresh dialog, so an earlier choice cannot carry over.
  for (int chosen = 0; chosen < 3; ++chosen) {
    CAudioSourceDlg dialog(devices, nullptr);
    dialog.show();
    test::ChooseItem(Control<QComboBox>(&dialog, "1001"), chosen);
    test::Click(&dialog, "1");
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.DeviceIndex(), chosen);
  }
}

TEST_F(AudioSourceDialogTest, CancelKeepsNoChoice) {
  CAudioSourceDlg dialog({{0, "Line In"}, {1, "Mic"}}, nullptr);
  dialog.show();
  test::ChooseItem(Control<QComboBox>(&dialog, "1001"), 1);
  test::Click(&dialog, "2");
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  // Cancel leaves DeviceIndex at 0, the same value the first item gives. Only result() tells a
  // cancel apart from a choice.
  EXPECT_EQ(dialog.DeviceIndex(), 0);
}

TEST_F(AudioSourceDialogTest, EmptyListConfirmsWithoutAChoice) {
  CAudioSourceDlg dialog({}, nullptr);
  // With no items the combo has no current index (-1). OK still accepts, and DeviceIndex reports
  // 0.
  EXPECT_EQ(Control<QComboBox>(&dialog, "1001")->currentIndex(), -1);
  test::Click(&dialog, "1");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.DeviceIndex(), 0);
}

TEST(AudioSourceList, NamesFromUtf8OrTheLocalCodePage) {
  const std::string utf8("Mikrofon (USB) \xC3\xBC");
  const std::string latin1("Micro \xE9tude");  // not valid UTF-8
  EXPECT_EQ(DecodeDeviceName(utf8), QString::fromUtf8(utf8));
  EXPECT_EQ(DecodeDeviceName(latin1), QString::fromLocal8Bit(latin1));
  // Each item is prefixed by the entry's own number, not its position, so the second entry shows
  // "3: Mic".
  EXPECT_EQ(AudioSourceItems({{0, utf8}, {3, "Mic"}}),
            QStringList({QString::fromUtf8("0: Mikrofon (USB) \xC3\xBC"), QStringLiteral("3: Mic")}));
}

}  // namespace
}  // namespace ovix::demo
