// ovixcapture_mfc_demo: the SDK's demo program. Sixteen preview panes, each
// showing one capture device through the library's renderer, with overlays,
// crop, snapshots, recording and audio monitoring from the menus.
#include <QApplication>

#include "main_dialog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("OVIX Capture SDK Demo"));
  QApplication::setApplicationName(QStringLiteral("ovixcapture_mfc_demo"));
  int result = 0;
  {
    ovix::demo::COvixCaptureMainDlg dialog;
    result = dialog.Run();
  }
  return result == ovix::demo::COvixCaptureMainDlg::kIdOk || result == ovix::demo::COvixCaptureMainDlg::kIdCancel
             ? 0
             : 1;
}
