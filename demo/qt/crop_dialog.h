// The crop dialog: edits the crop rectangle of a channel.
//
//   ovix::demo::CCropDlg dialog(rect, owner);
//   if (dialog.exec() == QDialog::Accepted) { use dialog.Rect(); }
#pragma once

#include <QDialog>

#include "ovixcapture.h"

class QLineEdit;

namespace ovix::demo {

class CCropDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CCropDlg(const OvixCropRect& rect, QWidget* owner = nullptr);

  // The rectangle; the edited one after acceptance.
  const OvixCropRect& Rect() const { return rect_; }

  void accept() override;

 private:
  OvixCropRect rect_;
  QLineEdit* left_ = nullptr;
  QLineEdit* top_ = nullptr;
  QLineEdit* width_ = nullptr;
  QLineEdit* height_ = nullptr;
};

}  // namespace ovix::demo
