/*
 * Creates controls at absolute positions, each parented to the given widget, which owns it; every
 * builder goes through Place, which sets the id as the object name when one is given. AddOkCancel
 * wires the standard buttons to the dialog, and RunModalOnOwner gives focus back to the owner
 * after a modal run.
 */
#include "dialog_widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace ovix::demo {

namespace {

template <typename W>
W* Place(W* widget, const char* id, int x, int y, int w, int h) {
  // A null id leaves the object name empty.
  if (id != nullptr) {
    widget->setObjectName(QString::fromLatin1(id));
  }
  widget->setGeometry(x, y, w, h);
  return widget;
}

}  // namespace

QLabel* AddStatic(QWidget* parent, const QString& text, int x, int y, int w, int h, const char* id) {
  return Place(new QLabel(text, parent), id, x, y, w, h);
}

QLineEdit* AddEdit(QWidget* parent, const char* id, int x, int y, int w, int h) {
  return Place(new QLineEdit(parent), id, x, y, w, h);
}

QLineEdit* AddNumericEdit(QWidget* parent, const char* id, int x, int y, int w, int h) {
  QLineEdit* edit = AddEdit(parent, id, x, y, w, h);
  // The pattern also matches the empty string, so the field can be cleared; the validator is
  // parented to the edit, which owns it.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

QComboBox* AddDropDown(QWidget* parent, const char* id, int x, int y, int w, bool editable) {
  auto* combo = new QComboBox(parent);
  combo->setEditable(editable);
  return Place(combo, id, x, y, w, kDropDownHeight);
}

QPushButton* AddButton(QWidget* parent, const char* id, const QString& text, int x, int y, int w, int h) {
  auto* button = Place(new QPushButton(text, parent), id, x, y, w, h);
  // With auto-default off, a focused button does not take over Enter, so Enter stays on the
  // dialog's default OK button.
  button->setAutoDefault(false);
  return button;
}

QCheckBox* AddCheckBox(QWidget* parent, const char* id, const QString& text, int x, int y, int w, int h) {
  return Place(new QCheckBox(text, parent), id, x, y, w, h);
}

QDialogButtonBox* AddOkCancel(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(dialog);
  auto* ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("1"));
  ok->setDefault(true);
  auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("2"));
  // accepted calls the dialog's virtual accept, so overrides such as CCropDlg::accept run their
  // checks before closing.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

void RunModalOnOwner(QDialog& dialog, QWidget* owner) {
  // Raising and activating the owner afterwards brings focus back to it once the modal window has
  // closed.
  dialog.exec();
  if (owner != nullptr) {
    owner->raise();
    owner->activateWindow();
  }
}

}  // namespace ovix::demo
