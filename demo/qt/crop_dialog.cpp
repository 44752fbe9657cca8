/*
 * Shows a channel's crop rectangle as four text edits; on OK the dialog stays open unless the
 * fields read back as a rectangle with positive width and height, and only then is the stored
 * rectangle replaced.
 */
#include "crop_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

#include "crop_form.h"
#include "dialog_text.h"
#include "dialog_widgets.h"

namespace ovix::demo {

CCropDlg::CCropDlg(const OvixCropRect& rect, QWidget* owner) : QDialog(owner), rect_(rect) {
  setObjectName(QStringLiteral("202"));
  setWindowTitle(QStringLiteral("Video Crop"));
  setFont(QFont(QStringLiteral("Segoe UI"), 9));
  // A fixed 240 x 128 dialog units of the 9-point font, converted to pixels from that font's own
  // metrics.
  setFixedSize(DialogUnitsToPixels(font(), 240, 128));

  const CropFields fields = CropFieldsOf(rect_);
  auto* form = new QFormLayout(this);
  // Each edit carries its numeric id as object name, so the tests find it by that id.
  auto addEdit = [this, form](const char* id, const QString& label, const QString& value) {
    auto* edit = new QLineEdit(value, this);
    edit->setObjectName(QString::fromLatin1(id));
    form->addRow(label, edit);
    return edit;
  };
  left_ = addEdit("1003", QStringLiteral("Left"), fields.left);
  top_ = addEdit("1004", QStringLiteral("Top"), fields.top);
  width_ = addEdit("1005", QStringLiteral("Width"), fields.width);
  height_ = addEdit("1006", QStringLiteral("Height"), fields.height);

  auto* buttons = AddOkCancel(this);
  form->addRow(buttons);
}

void CCropDlg::accept() {
  const auto read = ReadCropFields({left_->text(), top_->text(), width_->text(), height_->text()});
  if (!read) {
    return;
  }
  rect_ = *read;
  QDialog::accept();
}

}  // namespace ovix::demo
