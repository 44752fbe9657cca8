// The overlay dialog, in a text and an image variant: edits one overlay item
// before the channel adds it.
//
//   OvixOsdItem item = ...;  // the command's defaults
//   if (ovix::demo::RunOsdDialog(owner, ovix::demo::OsdVariant::Text, &item)) { ... add it ... }
#pragma once

#include <QDialog>

#include "dialog_services.h"
#include "osd_item_form.h"
#include "ovixcapture.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace ovix::demo {

class COsdDlg : public QDialog {
  Q_OBJECT
 public:
  // Completes a copy of `item` and shows it.
  COsdDlg(OsdVariant variant, const OvixOsdItem& item, DialogServices services, QWidget* owner = nullptr);

  bool Accepted() const { return accepted_; }
  // The edited copy; read back on acceptance.
  const OvixOsdItem& Item() const { return item_; }

  void accept() override;

 private:
  OsdFields Fields() const;
  void ChooseColour(uint32_t& colour);
  void Browse();

  OsdVariant variant_;
  DialogServices services_;
  OvixOsdItem item_;
  bool accepted_ = false;
  QLineEdit* text_ = nullptr;
  QComboBox* font_ = nullptr;
  QLineEdit* size_ = nullptr;
  QLineEdit* imagePath_ = nullptr;
  QLineEdit* x_ = nullptr;
  QLineEdit* y_ = nullptr;
  QLineEdit* width_ = nullptr;
  QLineEdit* height_ = nullptr;
  QLineEdit* opacity_ = nullptr;
  QCheckBox* transparent_ = nullptr;
};

// Runs the dialog modally on `owner`; on acceptance the edited item is
// written into `item` and the result is true. A null item gives false.
bool RunOsdDialog(QWidget* owner, OsdVariant variant, OvixOsdItem* item,
                  DialogServices services = DialogServices::Standard());

}  // namespace ovix::demo
