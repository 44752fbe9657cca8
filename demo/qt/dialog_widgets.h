// Small builders for the demo dialogs' controls at fixed positions: each
// control with an id carries it as its object name, so the program and the
// tests find it by that id.
#pragma once

#include <QString>

class QCheckBox;
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ovix::demo {

// Height of a drop-down's closed box; the dialogs' drop-down heights name
// the open list, which Qt sizes itself.
inline constexpr int kDropDownHeight = 24;

QLabel* AddStatic(QWidget* parent, const QString& text, int x, int y, int w, int h, const char* id = nullptr);
QLineEdit* AddEdit(QWidget* parent, const char* id, int x, int y, int w, int h);
// An edit that takes digits only from the keyboard, like a numeric edit box.
QLineEdit* AddNumericEdit(QWidget* parent, const char* id, int x, int y, int w, int h);
QComboBox* AddDropDown(QWidget* parent, const char* id, int x, int y, int w, bool editable = false);
QPushButton* AddButton(QWidget* parent, const char* id, const QString& text, int x, int y, int w, int h);
QCheckBox* AddCheckBox(QWidget* parent, const char* id, const QString& text, int x, int y, int w, int h);

// "OK" (id 1, the default button) and "Cancel" (id 2), wired to the
// dialog's accept and reject.
QDialogButtonBox* AddOkCancel(QDialog* dialog);

// Runs the dialog modally, then brings its owner (when there is one) back to
// the front.
void RunModalOnOwner(QDialog& dialog, QWidget* owner);

}  // namespace ovix::demo
