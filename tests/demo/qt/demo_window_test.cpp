// The demo's main window on a real X11 display (Xvfb): its layouts and title
// as plain rules, then a whole session as a user has it: the test pattern
// camera in pane 1, four views, the camera again in pane 2 in another
// format, a text overlay, a snapshot, two seconds of recording, close. The
// snapshot and the recording are judged by ffprobe, and a screenshot of the
// window (kept in artifacts/) must show the colour bars in both panes and
// the overlay's darkened box in pane 2 only.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "demo_commands.h"
#include "dialog_test_support.h"
#include "main_dialog.h"
#include "ovixcapture.h"
#include "pane_layout.h"
#include "preview_pane.h"

namespace ovix::demo {
namespace {

// ---------------------------------------------------------------------------
// Layout and title.

struct GridCase {
  int view, width, height;
  std::array<int, 4> lastPane;  // x, y, width, height of the last pane shown
  int shown;
};

TEST(PaneLayout, GridsGiveTheRemainderToTheLastColumnAndRow) {
  const GridCase cases[] = {
      {1, 803, 601, {0, 0, 803, 601}, 1},
      {4, 803, 601, {401, 300, 402, 301}, 4},
      {8, 803, 601, {600, 300, 203, 301}, 8},   // four columns, two rows
      {16, 803, 601, {600, 450, 203, 151}, 16},
      {3, 803, 601, {0, 0, 803, 601}, 1},       // not a view: one pane
      {16, 2, 2, {3, 3, 1, 1}, 16},             // narrower than the grid
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.view);
    const std::vector<OvixPaneRect> panes = LayoutPanes(c.view, 16, -1, c.width, c.height);
    int shown = 0;
    for (const OvixPaneRect& p : panes) shown += p.shown;
    EXPECT_EQ(shown, c.shown);
    const OvixPaneRect& last = panes[static_cast<size_t>(c.shown - 1)];
    EXPECT_EQ((std::array<int, 4>{last.x, last.y, last.width, last.height}), c.lastPane);
  }
  // The menu bar's height moves every pane down.
  EXPECT_EQ(LayoutPanes(4, 16, -1, 800, 600, 25)[2].y, 325);
}

TEST(PaneLayout, TheFullScreenPaneIsShownAlone) {
  const std::vector<OvixPaneRect> panes = LayoutPanes(16, 16, 5, 800, 600, 20);
  for (size_t j = 0; j < panes.size(); ++j) EXPECT_EQ(panes[j].shown, j == 5) << j;
  EXPECT_EQ((std::array<int, 4>{panes[5].x, panes[5].y, panes[5].width, panes[5].height}),
            (std::array<int, 4>{0, 20, 800, 600}));
  // A full-screen index beyond the panes falls back to the grid.
  EXPECT_TRUE(LayoutPanes(4, 16, 16, 800, 600)[3].shown);
}

TEST(PaneLayout, Title) {
  EXPECT_EQ(MainTitle(4, 1, -1), "ovixcapture_mfc_demo - view=4 selected=2");
  EXPECT_EQ(MainTitle(16, 0, 6), "ovixcapture_mfc_demo - view=16 selected=1 fullscreen=7");
}

// ---------------------------------------------------------------------------
// The window.

class DemoWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    OVIX_EnableLog(1);
    dir_ = std::filesystem::temp_directory_path() / ("ovix_demo_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    OvixDemoWindowServices services = OvixDemoWindowServices::Standard();
    services.dialogs = recorded_.Services();
    services.saveFile = [this](QWidget*, const OvixDemoSaveFileRequest& request, std::string& path) {
      path = (dir_ / request.initialName).string();
      savedNames_.push_back(request.initialName);
      return true;
    };
    dialog_ = std::make_unique<COvixCaptureMainDlg>(services);
    ASSERT_TRUE(dialog_->OnInitDialog());
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
  }
  void TearDown() override {
    dialog_.reset();
    std::error_code ec;
    if (!getenv("OVIX_KEEP_FILES")) std::filesystem::remove_all(dir_, ec);
  }

  // Runs the command of a menu item, as a click on it would.
  void Command(int id) {
    QAction* action = dialog_->MenuBar()->findChild<QAction*>(QString::number(id));
    if (!action) action = dialog_->ContextMenu()->findChild<QAction*>(QString::number(id));
    ASSERT_NE(action, nullptr) << "no menu item " << id;
    action->trigger();
  }
  // Runs a command that opens a modal dialog; `answer` fills it in once it
  // is up and closes it.
  void CommandWithDialog(int id, const std::function<void(QWidget*)>& answer) {
    bool answered = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (!modal || modal == dialog_.get() || answered) return;
      answered = true;
      answer(modal);
    });
    poll.start(20);
    Command(id);
    poll.stop();
    EXPECT_TRUE(answered) << "no dialog for command " << id;
  }
  // Picks the test pattern camera and the capture format of that index in
  // the video device dialog, and confirms.
  static void ChooseCamera(QWidget* dlg, int resolution) {
    auto* devices = test::Control<QComboBox>(dlg, "1001");
    const int camera = devices->findText(QStringLiteral("ovixcapture Test Pattern"), Qt::MatchContains);
    ASSERT_GE(camera, 0);
    test::ChooseItem(devices, camera);
    auto* sizes = test::Control<QComboBox>(dlg, "2002");
    ASSERT_GT(sizes->count(), resolution);
    test::ChooseItem(sizes, resolution);
    test::Click(dlg, "2008");
  }
  CPreviewPane* Pane(int i) { return dialog_->Panes()[static_cast<size_t>(i)]; }

  test::RecordedServices recorded_;
  std::filesystem::path dir_;
  std::vector<std::string> savedNames_;
  std::unique_ptr<COvixCaptureMainDlg> dialog_;
};

TEST_F(DemoWindow, ViewsSelectionAndFullScreen) {
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("ovixcapture_mfc_demo - view=1 selected=1"));
  Command(kCmdView8);
  int visible = 0;
  for (CPreviewPane* p : dialog_->Panes()) visible += p->isVisible();
  EXPECT_EQ(visible, 8);
  // A click on a pane selects it; a double click shows it alone and a second
  // one brings the grid back.
  QTest::mouseClick(Pane(6), Qt::LeftButton);
  EXPECT_EQ(dialog_->Selected(), 6);
  EXPECT_TRUE(Pane(6)->IsSelected());
  EXPECT_FALSE(Pane(0)->IsSelected());
  QTest::mouseDClick(Pane(6), Qt::LeftButton);
  EXPECT_EQ(dialog_->FullScreen(), 6);
  EXPECT_EQ(dialog_->windowTitle(), QStringLiteral("ovixcapture_mfc_demo - view=8 selected=7 fullscreen=7"));
  EXPECT_FALSE(Pane(0)->isVisible());
  EXPECT_EQ(Pane(6)->width(), dialog_->width());
  QTest::mouseDClick(Pane(6), Qt::LeftButton);
  EXPECT_EQ(dialog_->FullScreen(), -1);
  EXPECT_TRUE(Pane(0)->isVisible());
  // The panes keep their windows through layouts.
  void* window = Pane(3)->NativeWindow();
  Command(kCmdView16);
  Command(kCmdView1);
  EXPECT_EQ(Pane(3)->NativeWindow(), window);
  // "Simple Test" runs its own graph on device 0 and shows no message.
  Command(kCmdSimpleTest);
  EXPECT_TRUE(recorded_.messages.empty());
}

// The colour bars of the test pattern, 75 % (white, yellow, cyan, green,
// magenta, red, blue), as RGB.
constexpr std::array<std::array<int, 3>, 7> kBars = {{{191, 191, 191},
                                                       {191, 191, 0},
                                                       {0, 191, 191},
                                                       {0, 191, 0},
                                                       {191, 0, 191},
                                                       {191, 0, 0},
                                                       {0, 0, 191}}};

bool Near(QRgb pixel, const std::array<int, 3>& rgb, int tolerance) {
  return std::abs(qRed(pixel) - rgb[0]) <= tolerance && std::abs(qGreen(pixel) - rgb[1]) <= tolerance &&
         std::abs(qBlue(pixel) - rgb[2]) <= tolerance;
}

// The bars along a row at 60 % of the pane's height (below the overlay).
void ExpectBars(const QImage& shot, const QRect& pane, const char* what) {
  for (int bar = 0; bar < 7; ++bar) {
    const QPoint at(pane.x() + pane.width() * (2 * bar + 1) / 14, pane.y() + pane.height() * 6 / 10);
    const QRgb pixel = shot.pixel(at);
    EXPECT_TRUE(Near(pixel, kBars[static_cast<size_t>(bar)], 28))
        << what << " bar " << bar << " at " << at.x() << "," << at.y() << " is " << qRed(pixel) << ","
        << qGreen(pixel) << "," << qBlue(pixel);
  }
}

struct OverlayBox {
  int grey = 0;   // mid greys: the white bar under the box's half-black
  int white = 0;  // the text
};

OverlayBox CountOverlayBox(const QImage& shot, const QRect& pane, const OvixVideoInputConfig& frame) {
  OverlayBox box;
  const QRect r(QPoint(pane.x() + pane.width() * 20 / frame.width, pane.y() + pane.height() * 20 / frame.height),
                QPoint(pane.x() + pane.width() * 420 / frame.width, pane.y() + pane.height() * 100 / frame.height));
  for (int y = r.top(); y <= r.bottom(); ++y) {
    for (int x = r.left(); x <= r.right(); ++x) {
      const QRgb p = shot.pixel(x, y);
      const int low = std::min({qRed(p), qGreen(p), qBlue(p)}), high = std::max({qRed(p), qGreen(p), qBlue(p)});
      box.grey += high - low < 12 && low >= 70 && high <= 125;
      box.white += low >= 225;
    }
  }
  return box;
}

TEST_F(DemoWindow, ASessionLeavesAValidSnapshotRecordingAndScreenshot) {
  // Pane 1: the camera's first capture format.
  CommandWithDialog(kCmdAddVideoDevice, [](QWidget* dlg) { ChooseCamera(dlg, 0); });
  ASSERT_TRUE(dialog_->Manager().Channel(0)->Live()) << "pane 1 shows nothing";
  Command(kCmdView4);
  // Pane 2: the same camera in its last listed size.
  QTest::mouseClick(Pane(1), Qt::LeftButton);
  ASSERT_EQ(dialog_->Selected(), 1);
  int lastSize = 0;
  CommandWithDialog(kCmdAddVideoDevice, [&](QWidget* dlg) {
    lastSize = test::Control<QComboBox>(dlg, "2002")->count() - 1;
    ChooseCamera(dlg, lastSize);
  });
  const OvixDemoChannel* one = dialog_->Manager().Channel(0);
  const OvixDemoChannel* two = dialog_->Manager().Channel(1);
  ASSERT_TRUE(two->Live());
  ASSERT_TRUE(one->Live()) << "pane 1 was not reopened after pane 2 took the device";
  EXPECT_NE(std::make_pair(one->video.width, one->video.height), std::make_pair(two->video.width, two->video.height));
  EXPECT_TRUE(Pane(0)->HasSource());
  EXPECT_TRUE(Pane(1)->HasSource());

  // A text overlay on pane 2: a box over the top left of the picture.
  CommandWithDialog(kCmdAddTextOsd, [](QWidget* dlg) {
    test::Type(dlg, "3001", QStringLiteral("OVIX DEMO"));
    test::Click(dlg, "2008");
  });
  ASSERT_EQ(two->osdIds.size(), 1u);

  // Snapshot of pane 2 into the test folder, as BMP, once the renderer has
  // shown a picture (a user takes longer to get there than this test).
  const std::string probe = (dir_ / "probe.bmp").string();
  std::vector<OvixWChar> probePath(probe.begin(), probe.end());
  probePath.push_back(0);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return OVIX_SaveVideoRenderSnapshot(two->render, probePath.data(), OVIX_SNAPSHOT_BMP) == OVIX_OK; }, 30000));
  std::filesystem::remove(probe);
  Command(kCmdSnapshotSettings);
  Command(kCmdCaptureSnapshot);
  // Two seconds of pane 2 into an MP4.
  Command(kCmdStartRecording);
  ASSERT_TRUE(two->recording);
  QTest::qWait(2000);  // the length of the recording, not a synchronisation
  Command(kCmdStopRecording);
  EXPECT_FALSE(two->recording);
  EXPECT_TRUE(recorded_.messages.empty()) << recorded_.messages.front().second.toStdString();

  // The screenshot, kept for people to look at.
  QTest::qWait(200);  // let both panes present a frame after the recording's stop
  const QImage shot = dialog_->screen()->grabWindow(dialog_->winId()).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(shot.isNull());
  QDir().mkpath(QStringLiteral("artifacts"));
  shot.save(QStringLiteral("artifacts/demo_window.png"));
  const QRect paneOne = Pane(0)->geometry(), paneTwo = Pane(1)->geometry();
  ExpectBars(shot, paneOne, "pane 1");
  ExpectBars(shot, paneTwo, "pane 2");
  // The overlay's half-transparent black box (at 20,20, 400x80 pixels of
  // the frame) turns the bars under it into darker greys, and its text is
  // white. The same part of pane 1, without an overlay, has neither.
  const OverlayBox boxOne = CountOverlayBox(shot, paneOne, one->video);
  const OverlayBox boxTwo = CountOverlayBox(shot, paneTwo, two->video);
  EXPECT_GT(boxTwo.grey, 100) << "pane 2 greys " << boxTwo.grey << ", pane 1 greys " << boxOne.grey;
  EXPECT_GT(boxTwo.grey, 5 * boxOne.grey) << "pane 2 greys " << boxTwo.grey << ", pane 1 greys " << boxOne.grey;
  EXPECT_GT(boxTwo.white, 10) << "no overlay text in pane 2";

  // "Stop All Preview" closes every channel and the panes say so again.
  const OvixVideoInputConfig twoVideo = two->video;
  Command(kCmdStopAllPreview);
  EXPECT_FALSE(one->Live());
  EXPECT_FALSE(two->Live());
  EXPECT_FALSE(Pane(0)->HasSource());
  EXPECT_FALSE(Pane(1)->HasSource());

  // Close: the window goes with its panes.
  dialog_->close();
  EXPECT_EQ(dialog_->result(), COvixCaptureMainDlg::kIdCancel);
  EXPECT_TRUE(dialog_->Panes().empty());

  // The snapshot, named after the channel and the time, and the recording.
  std::string snapshot, recording;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ch1_", 0) == 0 && e.path().extension() == ".bmp") snapshot = e.path().string();
    if (name == "record.mp4") recording = e.path().string();
  }
  ASSERT_FALSE(snapshot.empty()) << "no ch1_*.bmp snapshot";
  ASSERT_FALSE(recording.empty()) << "no record.mp4";
  const QImage saved(QString::fromStdString(snapshot));
  ASSERT_FALSE(saved.isNull());
  EXPECT_EQ(saved.width(), twoVideo.width);
  auto run = [](const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, p)) out += buffer;
      pclose(p);
    }
    return out;
  };
  EXPECT_EQ(run("ffprobe -v error '" + snapshot + "' 2>&1 >/dev/null"), "");
  EXPECT_EQ(run("ffprobe -v error '" + recording + "' 2>&1 >/dev/null"), "");
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + recording + "' -f null - 2>&1"), "");
  const double seconds = std::atof(
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + recording + "' 2>/dev/null").c_str());
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 4.0);
}

}  // namespace
}  // namespace ovix::demo
