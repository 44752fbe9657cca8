// The demo's main window: sixteen preview panes under a menu bar, laid out
// as 1, 4, 8 or 16 views or one pane over the whole window; every command
// acts on the selected pane's channel.
#pragma once

#include <QDialog>

#include <memory>
#include <vector>

#include "demo_channel_manager.h"
#include "demo_window_host.h"

class QMenu;
class QMenuBar;
class QTimer;

namespace ovix::demo {

class CPreviewPane;

class COvixCaptureMainDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPaneCount = 16;
  static constexpr int kIdOk = 1;
  static constexpr int kIdCancel = 2;

  explicit COvixCaptureMainDlg(OvixDemoWindowServices services = OvixDemoWindowServices::Standard(),
                               QWidget* parent = nullptr);
  ~COvixCaptureMainDlg() override;

  // Builds the menus, initialises the library, makes the panes and shows
  // one view. False (after "OVIX_Init failed.") when the library does not
  // start; the dialog then ends with IDCANCEL.
  bool OnInitDialog();
  // OnInitDialog, then the dialog modally: IDOK after "Exit", IDCANCEL when
  // closed or when the library did not start.
  int Run();

  // A menu or context-menu command.
  void OnCommand(int id);
  void SetView(int view);
  void Select(int index);
  void ToggleFullScreen(int index);

  // Escape: closes the window as its close button does.
  void reject() override;

  int View() const { return view_; }
  int Selected() const { return selected_; }
  int FullScreen() const { return fullscreen_; }
  const std::vector<CPreviewPane*>& Panes() const { return panes_; }
  OvixDemoChannelManager& Manager() { return manager_; }
  QMenuBar* MenuBar() const { return menuBar_; }
  // The context menu a right click opens (built with the menus).
  QMenu* ContextMenu() const { return contextMenu_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void BuildMenus();
  void EnsurePanes(int count);
  void Layout();
  void UpdateTitle();
  void OpenContextMenu(int index, QPoint point);
  // The visible pane under a point of the dialog, or -1.
  int PaneAt(QPoint point) const;
  void Teardown();
  int ClientTop() const;

  void AddVideoSource();
  void AddAudioSource();
  void AddOverlay(bool image);
  void AddCrop();
  void StopAllPreview();
  void RemoveSource();
  void SimpleTest();

  OvixDemoWindowHost host_;
  OvixDemoChannelManager manager_;
  QMenuBar* menuBar_ = nullptr;
  QMenu* contextMenu_ = nullptr;
  std::vector<CPreviewPane*> panes_;
  QTimer* timer_ = nullptr;
  int view_ = 1;
  int selected_ = 0;
  int fullscreen_ = -1;
  bool closing_ = false;
};

}  // namespace ovix::demo
