// The main window's side of the channel manager: its message boxes and
// save-file dialogs on Qt, repaints of the panes, and debugger output on
// standard error. Every modal step goes through replaceable services, so a
// test drives the whole window without blocking.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "demo_host.h"
#include "dialog_services.h"

namespace ovix::demo {

class CPreviewPane;

struct OvixDemoWindowServices {
  // Message boxes, the colour chooser and the open-file dialog of the
  // dialogs and of the manager.
  DialogServices dialogs;
  // A save-file dialog; true with the chosen path.
  std::function<bool(QWidget* parent, const OvixDemoSaveFileRequest& request, std::string& path)> saveFile;
  // The real Qt dialogs.
  static OvixDemoWindowServices Standard();
};

class OvixDemoWindowHost final : public OvixDemoHost {
 public:
  OvixDemoWindowHost(QWidget* window, OvixDemoWindowServices services);

  void SetPanes(std::vector<CPreviewPane*> panes) { panes_ = std::move(panes); }
  const OvixDemoWindowServices& Services() const { return services_; }

  void ShowMessage(const std::string& text, const std::string& caption, OvixDemoMessageIcon icon) override;
  bool AskSaveFilePath(const OvixDemoSaveFileRequest& request, std::string& path) override;
  void InvalidatePane(int paneIndex) override;
  void DebugOutput(const std::string& line) override;

 private:
  QPointer<QWidget> window_;
  OvixDemoWindowServices services_;
  std::vector<CPreviewPane*> panes_;
};

}  // namespace ovix::demo
