/*
 * Implements the host side that the channel manager calls back into: messages and save-file
 * dialogs go through the replaceable services, repaint requests map a pane index to its pane
 * widget, and debug lines go to standard error. Standard() fills the services with the real Qt
 * dialogs.
 */
#include "demo_window_host.h"

#include <QFileDialog>
#include <QFileInfo>

#include <cstdio>

#include "preview_pane.h"

namespace ovix::demo {

namespace {

// False on cancel, on an empty selection, or when pathMustExist is set and the chosen file's
// folder is missing; path is written only on success.
bool StandardSaveFile(QWidget* parent, const OvixDemoSaveFileRequest& request, std::string& path) {
  QStringList filters;
  // A description such as "Bitmap (*.bmp)" carries its pattern for Qt.
  for (const OvixDemoFileFilter& f : request.filters) filters << QString::fromStdString(f.description);
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilters(filters);
  dialog.setDefaultSuffix(QString::fromStdString(request.defaultExtension));
  dialog.selectFile(QString::fromStdString(request.initialName));
  // The flag is the inverse of the request: asking for a prompt clears DontConfirmOverwrite.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.overwritePrompt);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
  const QString chosen = dialog.selectedFiles().front();
  if (request.pathMustExist && !QFileInfo(chosen).absoluteDir().exists()) return false;
  path = chosen.toStdString();
  return true;
}

}  // namespace

OvixDemoWindowServices OvixDemoWindowServices::Standard() {
  OvixDemoWindowServices s;
  s.dialogs = DialogServices::Standard();
  s.saveFile = StandardSaveFile;
  return s;
}

OvixDemoWindowHost::OvixDemoWindowHost(QWidget* window, OvixDemoWindowServices services)
    : window_(window), services_(std::move(services)) {}

// The caption argument is not used; the message service shows its own fixed caption.
void OvixDemoWindowHost::ShowMessage(const std::string& text, const std::string&, OvixDemoMessageIcon icon) {
  services_.dialogs.showMessage(window_, icon, QString::fromStdString(text));
}

bool OvixDemoWindowHost::AskSaveFilePath(const OvixDemoSaveFileRequest& request, std::string& path) {
  // An unset saveFile service answers false, just as a cancel would.
  return services_.saveFile && services_.saveFile(window_, request, path);
}

// Indexes outside the pane list and null entries are ignored, so after Teardown empties the list
// every request is a no-op.
void OvixDemoWindowHost::InvalidatePane(int paneIndex) {
  if (paneIndex >= 0 && paneIndex < static_cast<int>(panes_.size()) && panes_[static_cast<size_t>(paneIndex)])
    panes_[static_cast<size_t>(paneIndex)]->update();
}

void OvixDemoWindowHost::DebugOutput(const std::string& line) {
  // The debugger's output on this platform: standard error, from any thread.
  std::fputs(line.c_str(), stderr);
}

}  // namespace ovix::demo
