/*
 * Runs the demo's main window: Run calls OnInitDialog, which builds the menus, initialises the
 * channel manager, creates the preview panes and hands their native windows to the manager, then
 * starts a one-second timer before the modal loop. Menu and context-menu actions call OnCommand
 * with their id, which either calls the manager for the selected pane or opens a dialog first.
 * Selection, view and full-screen state live here and are reapplied by Layout and UpdateTitle.
 * Teardown runs once, from close, reject, Exit or the destructor.
 */
#include "main_dialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <cstdint>

#include "audio_source_dialog.h"
#include "crop_dialog.h"
#include "demo_command_defaults.h"
#include "demo_commands.h"
#include "osd_dialog.h"
#include "pane_layout.h"
#include "preview_pane.h"
#include "video_device_dialog.h"
#include "video_device_model.h"

namespace ovix::demo {

namespace {

// Period of the timer, started in OnInitDialog, whose ticks call the manager's RefreshDateTime.
constexpr int kTimerPeriodMs = 1000;

// "-" stands for a separator.
constexpr int kSeparator = 0;

// The object name and data carry the numeric id so callers find an action by id; receiver is the
// connection's context, so the connection ends when the receiver is destroyed.
QAction* AddCommand(QMenu* menu, int id, QObject* receiver, COvixCaptureMainDlg* dialog) {
  QAction* action = menu->addAction(QString::fromUtf8(CommandCaption(id)));
  action->setObjectName(QString::number(id));
  action->setData(id);
  QObject::connect(action, &QAction::triggered, receiver, [dialog, id] { dialog->OnCommand(id); });
  return action;
}

// The dialog serves both as the connection's context and as the target of the command.
void AddCommands(QMenu* menu, std::initializer_list<int> ids, COvixCaptureMainDlg* dialog) {
  for (int id : ids) {
    if (id == kSeparator)
      menu->addSeparator();
    else
      AddCommand(menu, id, dialog, dialog);
  }
}

}  // namespace

COvixCaptureMainDlg::COvixCaptureMainDlg(OvixDemoWindowServices services, QWidget* parent)
    : QDialog(parent), host_(this, std::move(services)), manager_(host_) {
  setWindowTitle(QStringLiteral("ovixcapture_mfc_demo"));
  setObjectName(QStringLiteral("129"));
  QFont font(QStringLiteral("Segoe UI"), 9);
  setFont(font);
  // 640 x 400 dialog units of a 9-point font.
  resize(960, 650);
  setAttribute(Qt::WA_OpaquePaintEvent);  // the panes cover the client area
}

COvixCaptureMainDlg::~COvixCaptureMainDlg() { Teardown(); }

// Menus come first because Layout's ClientTop reads the menu bar's height; Init must succeed
// before EnsurePanes, whose Setup hands the panes' windows to the manager. On failure no panes or
// timer exist and Run returns kIdCancel without showing the window.
bool COvixCaptureMainDlg::OnInitDialog() {
  BuildMenus();
  if (manager_.Init() != OVIX_OK) {
    host_.ShowMessage("OVIX_Init failed.", kDemoMessageCaption, OvixDemoMessageIcon::Error);
    return false;
  }
  EnsurePanes(kPaneCount);
  SetView(1);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { manager_.RefreshDateTime(); });
  timer_->start(kTimerPeriodMs);
  UpdateTitle();
  return true;
}

// main turns kIdOk and kIdCancel into exit status 0 and any other result into 1.
int COvixCaptureMainDlg::Run() {
  if (!OnInitDialog()) return kIdCancel;
  return exec();
}

void COvixCaptureMainDlg::BuildMenus() {
  // Repeat calls keep the menus that already exist.
  if (menuBar_) return;
  // The bar belongs to the window, as the panes' layout expects, not to a
  // desktop-wide menu service (which Qt would reach over D-Bus).
  QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);
  menuBar_ = new QMenuBar(this);
  struct Popup {
    const char* caption;
    std::initializer_list<int> ids;
  };
  // Each popup lists its ids in menu order, with kSeparator wherever a line goes.
  const Popup popups[] = {
      {"Source", {kCmdAddVideoDevice, kCmdAddAudioDevice, kSeparator, kCmdStopAllPreview, kSeparator, kCmdSimpleTest}},
      {"View", {kCmdView1, kCmdView4, kCmdView8, kCmdView16}},
      {"OSD", {kCmdAddTextOsd, kCmdAddImageOsd, kCmdAddDateTimeOsd, kCmdRemoveLastOsd, kCmdClearAllOsd}},
      {"Recorder",
       {kCmdStartRecording, kCmdStopRecording, kSeparator, kCmdVideoEncodedCallback, kCmdAudioEncodedCallback}},
      {"Snapshot", {kCmdSnapshotSettings, kCmdCaptureSnapshot}},
      {"Video Crop", {kCmdAddVideoCrop, kCmdRemoveVideoCrop}},
      {"File", {kCmdExit}},
  };
  for (const Popup& p : popups) {
    QMenu* menu = menuBar_->addMenu(QString::fromUtf8(p.caption));
    menu->setObjectName(QString::fromUtf8(p.caption));
    AddCommands(menu, p.ids, this);
  }
  // Commands for the right-clicked pane, which OpenContextMenu selects before showing this menu.
  contextMenu_ = new QMenu(this);
  contextMenu_->setObjectName(QStringLiteral("context"));
  AddCommands(contextMenu_,
              {kCmdSelectVideoSource, kCmdSelectAudioSource, kCmdRemoveSource, kSeparator, kCmdAddTextOsd,
               kCmdAddImageOsd, kCmdAddDateTimeOsd, kCmdRemoveLastOsd, kCmdClearAllOsd, kSeparator, kCmdAddVideoCrop,
               kCmdRemoveVideoCrop, kSeparator, kCmdCaptureSnapshot, kCmdStartRecording, kCmdStopRecording, kSeparator,
               kCmdAudioMonitorOn, kCmdAudioMonitorOff},
              this);
  menuBar_->show();
}

// 0 until BuildMenus has made the bar.
int COvixCaptureMainDlg::ClientTop() const { return menuBar_ ? menuBar_->sizeHint().height() : 0; }

// Grows panes_ up to count, each pane's index equal to its position and its clicks routed to
// Select, ToggleFullScreen and OpenContextMenu; it never removes panes. The first call, from
// OnInitDialog, creates them all and runs Setup; the call from each SetView finds nothing new and
// only refreshes the selection marks and the manager's current channel.
void COvixCaptureMainDlg::EnsurePanes(int count) {
  const size_t before = panes_.size();
  while (static_cast<int>(panes_.size()) < count) {
    const int index = static_cast<int>(panes_.size());
    auto* pane = new CPreviewPane(index, this);
    connect(pane, &CPreviewPane::Clicked, this, [this](int i, QPoint) { Select(i); });
    connect(pane, &CPreviewPane::DoubleClicked, this, [this](int i, QPoint) { ToggleFullScreen(i); });
    connect(pane, &CPreviewPane::RightClicked, this, [this](int i, QPoint p) { OpenContextMenu(i, p); });
    pane->show();
    panes_.push_back(pane);
  }
  // Native windows in pane order, so window j belongs to pane j.
  std::vector<void*> windows;
  for (CPreviewPane* pane : panes_) {
    pane->SetSelected(pane->Index() == selected_);
    windows.push_back(pane->NativeWindow());
  }
  // The manager's set-up closes every channel, so it only runs when the
  // panes changed: a change of view keeps what the panes show.
  if (panes_.size() != before) {
    host_.SetPanes(panes_);
    manager_.Setup(windows);
  }
  manager_.SetCurrent(selected_);
}

// Full screen is dropped on every view change, and a selection outside 0 to kPaneCount - 1 falls
// back to pane 0.
void COvixCaptureMainDlg::SetView(int view) {
  EnsurePanes(kPaneCount);
  view_ = NormalizeView(view);
  fullscreen_ = -1;
  if (selected_ < 0 || selected_ >= kPaneCount) selected_ = 0;
  Select(selected_);
  Layout();
  UpdateTitle();
}

// places[j] belongs to panes_[j]; LayoutPanes gets the area below the menu bar plus its top
// offset, so the panes start under the bar.
void COvixCaptureMainDlg::Layout() {
  if (panes_.empty()) return;
  const int top = ClientTop();
  if (menuBar_) menuBar_->setGeometry(0, 0, width(), top);
  const std::vector<OvixPaneRect> places =
      LayoutPanes(view_, static_cast<int>(panes_.size()), fullscreen_, width(), height() - top, top);
  for (size_t j = 0; j < panes_.size(); ++j) {
    CPreviewPane* pane = panes_[j];
    // Panes outside the view are hidden, not deleted, so switching back shows them again without a
    // new Setup.
    if (!places[j].shown) {
      pane->hide();
      continue;
    }
    pane->setGeometry(places[j].x, places[j].y, places[j].width, places[j].height);
    pane->show();
    pane->update();
  }
}

void COvixCaptureMainDlg::Select(int index) {
  // Out-of-range indices, PaneAt's -1 among them, change nothing.
  if (index < 0 || index >= static_cast<int>(panes_.size())) return;
  selected_ = index;
  manager_.SetCurrent(index);
  for (CPreviewPane* pane : panes_) {
    pane->SetSelected(pane->Index() == index);
    pane->update();
  }
  UpdateTitle();
}

void COvixCaptureMainDlg::ToggleFullScreen(int index) {
  if (index < 0 || index >= static_cast<int>(panes_.size())) return;
  // Double-clicking the full-screen pane again restores the grid: with fullscreen_ 3, index 3
  // gives -1 and index 5 gives 5.
  fullscreen_ = fullscreen_ == index ? -1 : index;
  Select(index);
  Layout();
}

void COvixCaptureMainDlg::OpenContextMenu(int index, QPoint point) {
  // Selecting first makes the menu's commands act on this pane, since OnCommand reads selected_.
  Select(index);
  if (contextMenu_) contextMenu_->popup(mapToGlobal(point));
}

void COvixCaptureMainDlg::UpdateTitle() {
  setWindowTitle(QString::fromStdString(MainTitle(view_, selected_, fullscreen_)));
}

// Pane geometry is in this dialog's coordinates, as are the mouse positions passed in; -1 when no
// visible pane contains the point.
int COvixCaptureMainDlg::PaneAt(QPoint point) const {
  for (CPreviewPane* pane : panes_)
    if (pane->isVisible() && pane->geometry().contains(point)) return pane->Index();
  return -1;
}

void COvixCaptureMainDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Layout();
}

void COvixCaptureMainDlg::paintEvent(QPaintEvent*) {
  // Nothing to paint: the panes cover the client area.
}

// These handlers see only the clicks that reach the dialog itself rather than a pane.
void COvixCaptureMainDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Select(PaneAt(event->position().toPoint()));
}

void COvixCaptureMainDlg::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) ToggleFullScreen(PaneAt(event->position().toPoint()));
}

void COvixCaptureMainDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::RightButton) return;
  const int index = PaneAt(event->position().toPoint());
  // A right-click outside every pane opens no menu.
  if (index >= 0) OpenContextMenu(index, event->position().toPoint());
}

// Closing the window counts as Cancel.
void COvixCaptureMainDlg::closeEvent(QCloseEvent* event) {
  Teardown();
  event->accept();
  done(kIdCancel);
}

// QDialog routes Escape here; it gets the same teardown as a close.
void COvixCaptureMainDlg::reject() {
  Teardown();
  done(kIdCancel);
}

// closing_ makes repeat calls do nothing, so the destructor after a close does not shut the
// manager down twice. The timer stops first so no refresh reaches a shut-down manager, the manager
// shuts down while the panes' windows still exist, and the host's pane list is emptied before the
// panes are deleted.
void COvixCaptureMainDlg::Teardown() {
  if (closing_) return;
  closing_ = true;
  if (timer_) timer_->stop();
  manager_.Shutdown();
  host_.SetPanes({});
  for (CPreviewPane* pane : panes_) delete pane;
  panes_.clear();
  if (menuBar_) {
    menuBar_->hide();
    // deleteLater rather than delete, since Teardown can run from one of the bar's own actions
    // (Exit) while its signal is still being delivered.
    menuBar_->deleteLater();
    menuBar_ = nullptr;
  }
}

void COvixCaptureMainDlg::OnCommand(int id) {
  // Commands that arrive after Teardown are dropped.
  if (closing_) return;
  const int current = selected_;
  switch (id) {
    case kCmdAddVideoDevice:
    case kCmdSelectVideoSource: AddVideoSource(); break;
    case kCmdAddAudioDevice:
    case kCmdSelectAudioSource: AddAudioSource(); break;
    case kCmdView1: SetView(1); break;
    case kCmdView4: SetView(4); break;
    case kCmdView8: SetView(8); break;
    case kCmdView16: SetView(16); break;
    case kCmdAddTextOsd: AddOverlay(false); break;
    case kCmdAddImageOsd: AddOverlay(true); break;
    case kCmdAddDateTimeOsd: manager_.AddDateTime(current); break;
    case kCmdRemoveLastOsd: manager_.RemoveLastOverlay(current); break;
    case kCmdClearAllOsd: manager_.ClearOverlays(current); break;
    case kCmdStartRecording: manager_.StartRecording(current); break;
    case kCmdStopRecording: manager_.StopRecording(current); break;
    // Each encoded-frame callback is a single manager flag, not one per pane; the command flips
    // it.
    case kCmdVideoEncodedCallback: manager_.SetVideoCallbackOn(!manager_.VideoCallbackOn()); break;
    case kCmdAudioEncodedCallback: manager_.SetAudioCallbackOn(!manager_.AudioCallbackOn()); break;
    case kCmdSnapshotSettings: manager_.SnapshotSettings(current); break;
    case kCmdCaptureSnapshot: manager_.Snapshot(current); break;
    case kCmdAddVideoCrop: AddCrop(); break;
    case kCmdRemoveVideoCrop: manager_.RemoveCrop(current); break;
    case kCmdAudioMonitorOn:
    // The alias ids have no menu item but reach the same manager calls.
    case kCmdAudioMonitorOnAlias: manager_.MonitorOn(current); break;
    case kCmdAudioMonitorOff:
    case kCmdAudioMonitorOffAlias: manager_.MonitorOff(current); break;
    // Exit makes exec return kIdOk.
    case kCmdExit:
      Teardown();
      done(kIdOk);
      break;
    case kCmdStopAllPreview: StopAllPreview(); break;
    case kCmdSimpleTest: SimpleTest(); break;
    case kCmdRemoveSource: RemoveSource(); break;
    default: break;
  }
}

void COvixCaptureMainDlg::AddVideoSource() {
  // With no channel for the selection there is nothing to configure.
  const OvixDemoChannel* channel = manager_.Channel(selected_);
  if (!channel) return;
  // A live channel's own config, else the dialog's default.
  OvixVideoInputConfig config = channel->Live() ? channel->video : DefaultVideoInputConfig();
  // A cancel changes nothing, and a failed open leaves the pane's source mark as it was.
  if (!RunVideoDeviceDialog(this, &config, host_.Services().dialogs)) return;
  if (!manager_.OpenVideo(selected_, config)) return;
  panes_[static_cast<size_t>(selected_)]->SetHasSource(true);
  panes_[static_cast<size_t>(selected_)]->update();
}

void COvixCaptureMainDlg::AddAudioSource() {
  CAudioSourceDlg dialog(this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The dialog's index starts at 0, so an accept that stored no choice opens device 0.
  manager_.StartAudio(selected_, dialog.DeviceIndex());
}

void COvixCaptureMainDlg::AddOverlay(bool image) {
  // Starts from the default item of the variant; the dialog edits it in place and the manager gets
  // it only on OK.
  OvixOsdItem item = image ? DefaultImageOverlayItem() : DefaultTextOverlayItem();
  if (!RunOsdDialog(this, image ? OsdVariant::Image : OsdVariant::Text, &item, host_.Services().dialogs)) return;
  manager_.AddOverlay(selected_, item);
}

void COvixCaptureMainDlg::AddCrop() {
  const OvixDemoChannel* channel = manager_.Channel(selected_);
  if (!channel) return;
  // The dialog opens on the channel's InitialCropRect, and the manager gets a rectangle only on
  // acceptance, which needs a positive width and height.
  CCropDlg dialog(InitialCropRect(*channel), this);
  if (dialog.exec() != QDialog::Accepted) return;
  manager_.SetCrop(selected_, dialog.Rect());
}

void COvixCaptureMainDlg::StopAllPreview() {
  // Closes every channel, then clears every pane's source mark.
  manager_.CloseAll();
  for (CPreviewPane* pane : panes_) {
    pane->SetHasSource(false);
    pane->update();
  }
}

void COvixCaptureMainDlg::RemoveSource() {
  // The manager removes the channel and its dependents, then the selected pane's source mark is
  // cleared.
  manager_.RemoveWithDependents(selected_);
  if (selected_ >= 0 && selected_ < static_cast<int>(panes_.size())) {
    panes_[static_cast<size_t>(selected_)]->SetHasSource(false);
    panes_[static_cast<size_t>(selected_)]->update();
  }
  UpdateTitle();
}

// A standalone check of the library's port calls, apart from the manager: an input and a renderer
// drawing into this dialog's own window, a fixed 1280 x 720 YUY2 configuration, connect and start,
// then stop and disconnect straight away; the results are not reported.
void COvixCaptureMainDlg::SimpleTest() {
  OvixPortHandle input = OVIX_CreateVideoInput();
  OvixPortHandle render = OVIX_CreateVideoRender(reinterpret_cast<void*>(static_cast<uintptr_t>(winId())));
  if (input && render) {
    const OvixVideoInputConfig config{0, 1280, 720, 30, OVIX_FORMAT_YUY2, 0, 0, 4};
    if (OVIX_SetVideoInputConfig(input, &config) == OVIX_OK) {
      const OvixVideoRenderConfig target{1280, 720, OVIX_FORMAT_YUY2};
      OVIX_SetVideoRenderConfig(render, &target);
      const int connected = OVIX_Connect(input, render);
      const int started = OVIX_Start(input);
      // Stop and disconnect run only when both connect and start succeeded.
      if (connected == OVIX_OK && started == OVIX_OK) {
        OVIX_Stop(input);
        OVIX_Disconnect(input, render);
      }
    }
  }
  // The renderer goes first, whatever happened.
  if (render) OVIX_DestroyPort(render);
  if (input) OVIX_DestroyPort(input);
}

}  // namespace ovix::demo
