// The real video device dialog, driven through its named controls: with a
// written device list, and with the library's built-in test pattern camera.
#include "video_device_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QTest>

#include "dialog_test_support.h"
#include "fake_video_catalog.h"

namespace ovix::demo {
namespace {

using test::Control;
using test::Items;

// Each test starts with the two-camera fake catalog and fresh recorded services; SetUpTestSuite
// creates the application once.
class VideoDeviceDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureApplication(); }
  test::FakeVideoCatalog catalog_ = test::TwoCameras();
  test::RecordedServices recorded_;
};

TEST_F(VideoDeviceDialogTest, WindowControlsAndFirstFill) {
  const OvixVideoInputConfig config{0, 1280, 720, 30, OVIX_FORMAT_RGB32, 0, 0, 4};
  CVideoDeviceDlg dialog(catalog_, &config, recorded_.Services());
  EXPECT_EQ(dialog.objectName(), "OvixMfcVideoDeviceDialogV331");
  EXPECT_EQ(dialog.windowTitle(), "Properties: Video Capture Device");
  EXPECT_EQ(dialog.size(), QSize(700, 440));
  // Devices are listed as "index: name", and the UTF-8 name is decoded intact.
  EXPECT_EQ(Items(Control<QComboBox>(&dialog, "1001")),
            QStringList({"0: Desk Camera", QString::fromUtf8("1: Kamera \xC3\xBC"
                                                             "ber USB")}));
  EXPECT_EQ(Control<QComboBox>(&dialog, "2002")->currentText(), "1280 x 720");
  // Each resolution item's data is (width << 16) ^ height. For 1280 x 720 that is 83886080 ^ 720 =
  // 83886800; the low 16 bits start at zero, so the XOR adds.
  EXPECT_EQ(Control<QComboBox>(&dialog, "2002")->currentData().toInt(), (1280 << 16) ^ 720);
  EXPECT_EQ(Control<QComboBox>(&dialog, "2003")->currentText(), "30");
  EXPECT_EQ(Control<QComboBox>(&dialog, "2004")->currentText(), "RGB32");
  // The label shows the same four lines as the model's information text, but separated by \n
  // instead of \r\n. Capabilities reads 5 for the desk camera.
  EXPECT_EQ(Control<QLabel>(&dialog, "2007")->text(),
            "Current Resolution : 1280 x 720\nCurrent FPS        : 30\nCurrent Format     : RGB32\n"
            "Capabilities       : 5");
  EXPECT_EQ(Control<QPushButton>(&dialog, "2005")->text(), "Configure Video");
  EXPECT_EQ(Control<QPushButton>(&dialog, "2006")->text(), "Configure Crossbar");
  // OK sits at a fixed place and is the default button, so Return triggers it.
  EXPECT_EQ(Control<QPushButton>(&dialog, "2008")->geometry(), QRect(445, 325, 90, 30));
  EXPECT_TRUE(Control<QPushButton>(&dialog, "2008")->isDefault());
  EXPECT_EQ(Control<QPushButton>(&dialog, "2009")->text(), "Cancel");
}

// Choosing camera 1 refills the lists below with its one fallback entry. Choosing 1280 x 720 then
// offers rates 30 and 60, and rate 60 leaves only YUY2. Each pick is read back, so OK accepts 1280
// x 720 at 60 in YUY2 with no warning.
TEST_F(VideoDeviceDialogTest, UserChoicesRefillTheListsBelow) {
  const OvixVideoInputConfig config{0, 640, 480, 15, OVIX_FORMAT_YUY2, 0, 0, 4};
  CVideoDeviceDlg dialog(catalog_, &config, recorded_.Services());
  dialog.show();
  test::ChooseItem(Control<QComboBox>(&dialog, "1001"), 1);
  EXPECT_EQ(Items(Control<QComboBox>(&dialog, "2002")), QStringList({"1280 x 720"}));
  EXPECT_EQ(Items(Control<QComboBox>(&dialog, "2004")), QStringList({"RGB32"}));
  test::ChooseItem(Control<QComboBox>(&dialog, "1001"), 0);
  // Back on the desk camera: its first format, not the one the dialog opened with.
  EXPECT_EQ(Control<QComboBox>(&dialog, "2002")->currentText(), "640 x 480");
  EXPECT_EQ(Control<QComboBox>(&dialog, "2003")->currentText(), "30");
  test::ChooseItem(Control<QComboBox>(&dialog, "2002"), 1);
  EXPECT_EQ(Items(Control<QComboBox>(&dialog, "2003")), QStringList({"30", "60"}));
  test::ChooseItem(Control<QComboBox>(&dialog, "2003"), 1);
  EXPECT_EQ(Items(Control<QComboBox>(&dialog, "2004")), QStringList({"YUY2"}));
  test::Click(&dialog, "2008");
  EXPECT_TRUE(dialog.Accepted());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Config().deviceIndex, 0);
  EXPECT_EQ(dialog.Config().width, 1280);
  EXPECT_EQ(dialog.Config().fps, 60);
  EXPECT_EQ(dialog.Config().format, OVIX_FORMAT_YUY2);
  EXPECT_TRUE(recorded_.messages.empty());
}

// With no devices the device selection is empty. OK warns once and keeps the dialog open; Cancel
// then closes it as Rejected.
TEST_F(VideoDeviceDialogTest, OkWithoutDeviceWarnsAndStays) {
  test::FakeVideoCatalog empty({});
  CVideoDeviceDlg dialog(empty, nullptr, recorded_.Services());
  dialog.show();
  test::Click(&dialog, "2008");
  ASSERT_EQ(recorded_.messages.size(), 1u);
  EXPECT_EQ(recorded_.messages[0].first, OvixDemoMessageIcon::Warning);
  EXPECT_EQ(recorded_.messages[0].second, "Invalid video capture configuration.");
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_FALSE(dialog.Accepted());
  test::Click(&dialog, "2009");
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

// Return accepts through the default button. The opening 640 x 480 at 15 YUY2 is offered by the
// desk camera, so fps stays 15. Escape rejects and hides the dialog.
TEST_F(VideoDeviceDialogTest, EnterConfirmsAndEscapeCancels) {
  const OvixVideoInputConfig config{0, 640, 480, 15, OVIX_FORMAT_YUY2, 0, 0, 4};
  CVideoDeviceDlg confirmed(catalog_, &config, recorded_.Services());
  confirmed.show();
  QTest::keyClick(&confirmed, Qt::Key_Return);
  EXPECT_TRUE(confirmed.Accepted());
  EXPECT_EQ(confirmed.Config().fps, 15);

  CVideoDeviceDlg cancelled(catalog_, &config, recorded_.Services());
  cancelled.show();
  QTest::keyClick(&cancelled, Qt::Key_Escape);
  EXPECT_FALSE(cancelled.Accepted());
  EXPECT_EQ(cancelled.result(), QDialog::Rejected);
  EXPECT_FALSE(cancelled.isVisible());
}

// The button clicked, the result the fake catalog's page call returns, whether the crossbar page
// (rather than the device page) should be opened, and whether an information message is expected.
struct PageCase {
  const char* button;
  int result;
  bool crossbar;
  bool message;
};

class VideoDevicePageTest : public VideoDeviceDialogTest, public ::testing::WithParamInterface<PageCase> {};

// The page call receives the selected device index, 1 here. A failing device page (-4) shows no
// message, while any nonzero crossbar result (-4 or -2) shows the information text. The dialog
// stays open in every case.
TEST_P(VideoDevicePageTest, PropertyPagesOfTheSelectedDevice) {
  catalog_.pageResult = GetParam().result;
  const OvixVideoInputConfig config{1, 1280, 720, 30, OVIX_FORMAT_RGB32, 0, 0, 4};
  CVideoDeviceDlg dialog(catalog_, &config, recorded_.Services());
  dialog.show();
  test::Click(&dialog, GetParam().button);
  EXPECT_EQ(catalog_.crossbarPages, GetParam().crossbar ? std::vector<int>{1} : std::vector<int>{});
  EXPECT_EQ(catalog_.devicePages, GetParam().crossbar ? std::vector<int>{} : std::vector<int>{1});
  if (GetParam().message) {
    ASSERT_EQ(recorded_.messages.size(), 1u);
    EXPECT_EQ(recorded_.messages[0].first, OvixDemoMessageIcon::Information);
    EXPECT_EQ(recorded_.messages[0].second,
              "This device does not expose a DirectShow crossbar property page.");
  } else {
    EXPECT_TRUE(recorded_.messages.empty());
  }
  EXPECT_TRUE(dialog.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Buttons, VideoDevicePageTest,
                         ::testing::Values(PageCase{"2005", 0, false, false},
                                           PageCase{"2005", -4, false, false},
                                           PageCase{"2006", 0, true, false}, PageCase{"2006", -4, true, true},
                                           PageCase{"2006", -2, true, true}));

// Each run of RunVideoDeviceDialog refreshes the catalog once. Cancel leaves the config at 60. On
// OK, rate 30 is chosen at 1280 x 720, where YUY2 is not offered, so the format moves to NV12, the
// first offered at that size and rate.
TEST_F(VideoDeviceDialogTest, RunWritesBackOnlyWhenConfirmed) {
  OvixVideoInputConfig config{0, 1280, 720, 60, OVIX_FORMAT_YUY2, 0, 0, 4};
  bool confirmed = true;
  test::WhileModal(
      [&] { confirmed = RunVideoDeviceDialog(nullptr, &config, catalog_, recorded_.Services()); },
      [](QWidget* dialog) {
        test::ChooseItem(Control<QComboBox>(dialog, "2003"), 0);
        test::Click(dialog, "2009");
      });
  EXPECT_FALSE(confirmed);
  EXPECT_EQ(config.fps, 60);
  EXPECT_EQ(catalog_.refreshes, 1);

  test::WhileModal(
      [&] { confirmed = RunVideoDeviceDialog(nullptr, &config, catalog_, recorded_.Services()); },
      [](QWidget* dialog) {
        test::ChooseItem(Control<QComboBox>(dialog, "2003"), 0);
        test::Click(dialog, "2008");
      });
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(config.fps, 30);
  EXPECT_EQ(config.format, OVIX_FORMAT_NV12);
}

// Tests that run against the real library's device list instead of the fake catalog.
class VideoDeviceLibraryTest : public test::LibraryEnvironment {};

// The library's own list: the test pattern camera is listed with its
// uncompressed formats, and confirming hands back one of them.
TEST_F(VideoDeviceLibraryTest, TestPatternCamera) {
  // Scans every device; if the name appears more than once, the last match is kept. The assert
  // requires the test pattern camera to be present.
  int pattern = -1;
  for (int i = 0; i < OVIX_GetVideoDeviceCount(); ++i) {
    OvixDeviceInfo info{};
    if (OVIX_GetVideoDeviceInfo(i, &info) == OVIX_OK &&
        std::string(info.name) == "ovixcapture Test Pattern") {
      pattern = i;
    }
  }
  ASSERT_GE(pattern, 0);
  // 1 x 1 at 1 fps in RGB24 is deliberately not offered, so the dialog must normalise it.
  OvixVideoInputConfig config{pattern, 1, 1, 1, OVIX_FORMAT_RGB24, 0, 0, 4};
  test::RecordedServices recorded;
  QStringList devices;
  QString information;
  bool confirmed = false;
  // This overload takes no catalog and so lists the library's own devices.
  test::WhileModal([&] { confirmed = RunVideoDeviceDialog(nullptr, &config, recorded.Services()); },
                   [&](QWidget* dialog) {
                     devices = Items(Control<QComboBox>(dialog, "1001"));
                     information = Control<QLabel>(dialog, "2007")->text();
                     test::Click(dialog, "2008");
                   });
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(devices.contains(QStringLiteral("%1: ovixcapture Test Pattern").arg(pattern)));
  EXPECT_EQ(config.deviceIndex, pattern);
  // 1 x 1 is not offered, so the dialog fell back to the camera's first
  // uncompressed format.
  OvixVideoCapability first{};
  // The first capability whose format is between YUY2 and RGB32 is the first uncompressed one,
  // matching how the format list keeps only those formats.
  for (int i = 0; i < OVIX_GetVideoCapabilityCount(pattern); ++i) {
    OvixVideoCapability cap{};
    ASSERT_EQ(OVIX_GetVideoCapability(pattern, i, &cap), OVIX_OK);
    if (cap.format >= OVIX_FORMAT_YUY2 && cap.format <= OVIX_FORMAT_RGB32) {
      first = cap;
      break;
    }
  }
  ASSERT_GT(first.width, 0) << "the test pattern offers no uncompressed format";
  EXPECT_EQ(config.width, first.width);
  EXPECT_EQ(config.height, first.height);
  EXPECT_EQ(config.format, first.format);
  EXPECT_TRUE(information.startsWith(
      QStringLiteral("Current Resolution : %1 x %2\n").arg(first.width).arg(first.height)));
  // Accepting stores the fixed buffer count 4.
  EXPECT_EQ(config.buffers, 4);
}

// Device settings pages do not exist here, so the crossbar button answers
// with its message.
TEST_F(VideoDeviceLibraryTest, CrossbarWithoutPagesShowsItsMessage) {
  // A null config opens on the dialog's default. Clicking crossbar then Cancel must give exactly
  // one message.
  test::RecordedServices recorded;
  test::WhileModal([&] { RunVideoDeviceDialog(nullptr, nullptr, recorded.Services()); },
                   [](QWidget* dialog) {
                     test::Click(dialog, "2006");
                     test::Click(dialog, "2009");
                   });
  ASSERT_EQ(recorded.messages.size(), 1u);
  EXPECT_EQ(recorded.messages[0].second, "This device does not expose a DirectShow crossbar property page.");
}

}  // namespace
}  // namespace ovix::demo
