/*
 * Builds the real implementations behind DialogServices: a message box with the fixed caption, a
 * colour chooser that converts to and from the 0x00BBGGRR form, and a bitmap open dialog that only
 * accepts an existing file.
 */
#include "dialog_services.h"

#include <QColor>
#include <QColorDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace ovix::demo {

namespace {

QMessageBox::Icon ToQtIcon(OvixDemoMessageIcon icon) {
  switch (icon) {
    case OvixDemoMessageIcon::Information:
      return QMessageBox::Information;
    case OvixDemoMessageIcon::Warning:
      return QMessageBox::Warning;
    case OvixDemoMessageIcon::Error:
      return QMessageBox::Critical;
  }
  // Reached only for a value outside the three enumerators.
  return QMessageBox::NoIcon;
}

void ShowMessageBox(QWidget* parent, OvixDemoMessageIcon icon, const QString& text) {
  QMessageBox box(ToQtIcon(icon), QString::fromLatin1(kDemoMessageCaption), text, QMessageBox::Ok, parent);
  box.exec();
}

std::optional<uint32_t> ChooseColour(QWidget* parent, uint32_t bgr) {
  // The chooser's form keeps red in the low byte.
  const QColor initial(static_cast<int>(bgr & 0xFFu), static_cast<int>((bgr >> 8) & 0xFFu),
                       static_cast<int>((bgr >> 16) & 0xFFu));
  const QColor chosen = QColorDialog::getColor(initial, parent);
  // An invalid colour means the user cancelled.
  if (!chosen.isValid()) {
    return std::nullopt;
  }
  // Packs back the same way: red in the low byte, blue in bits 16 to 23, top byte zero.
  return static_cast<uint32_t>(chosen.red()) | (static_cast<uint32_t>(chosen.green()) << 8) |
         (static_cast<uint32_t>(chosen.blue()) << 16);
}

std::optional<QString> OpenBitmapFile(QWidget* parent) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);  // file and its folder must exist
  dialog.setNameFilter(QStringLiteral("Bitmap Files (*.bmp)"));
  dialog.setDefaultSuffix(QStringLiteral("bmp"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  // The first selected file; ExistingFile mode lets the user pick only one.
  return dialog.selectedFiles().constFirst();
}

}  // namespace

DialogServices DialogServices::Standard() {
  // The order follows the struct's fields: showMessage, chooseColour, openBitmapFile.
  return DialogServices{ShowMessageBox, ChooseColour, OpenBitmapFile};
}

}  // namespace ovix::demo
