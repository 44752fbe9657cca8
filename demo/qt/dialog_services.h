// The modal helpers every demo dialog opens: message boxes, the colour chooser
// and the open-file dialog. Dialogs reach them only through this record, so a
// test can put recorders in their place and never block on a modal window.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "demo_host.h"

class QWidget;

namespace ovix::demo {

struct DialogServices {
  // A modal message box with the caption kDemoMessageCaption.
  std::function<void(QWidget* parent, OvixDemoMessageIcon icon, const QString& text)> showMessage;
  // The colour chooser, opened on and answering in the chooser's 0x00BBGGRR
  // form; nothing when the user cancels.
  std::function<std::optional<uint32_t>(QWidget* parent, uint32_t bgr)> chooseColour;
  // An open-file dialog for "Bitmap Files (*.bmp)" whose file must exist;
  // nothing when the user cancels.
  std::function<std::optional<QString>(QWidget* parent)> openBitmapFile;

  // The real Qt dialogs: QMessageBox, QColorDialog, QFileDialog.
  static DialogServices Standard();
};

}  // namespace ovix::demo
