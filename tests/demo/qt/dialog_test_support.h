// What the dialog tests share: one QApplication, recorders in place of the
// modal helpers, the library started once, and user-like input on named
// controls.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "dialog_services.h"

namespace ovix::demo::test {

// The process's QApplication, created on first use.
void EnsureApplication();

// The library, initialised for the suite that asks for it.
class LibraryEnvironment : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

// Answers the modal helpers from the test and records what they were asked.
struct RecordedServices {
  std::vector<std::pair<OvixDemoMessageIcon, QString>> messages;
  std::vector<uint32_t> chooserOpenedWith;  // in the chooser's 0x00BBGGRR form
  std::optional<uint32_t> chooserAnswer;
  int fileDialogs = 0;
  std::optional<QString> fileAnswer;

  DialogServices Services();
};

// The control with this id, failing the test when it is missing.
template <typename W>
W* Control(QWidget* dialog, const char* id) {
  W* widget = dialog->findChild<W*>(QString::fromLatin1(id));
  EXPECT_NE(widget, nullptr) << "no control " << id;
  return widget;
}

// Moves a drop-down to `item` with the keyboard, as a user would.
void ChooseItem(QComboBox* combo, int item);

// Clicks the button with this id.
void Click(QWidget* dialog, const char* id);

// Replaces the text of the edit (or editable drop-down) with this id.
void Type(QWidget* dialog, const char* id, const QString& text);

// The texts of a drop-down's items.
QStringList Items(const QComboBox* combo);

// Runs `run` (which opens a modal dialog) while `drive` acts on the dialog
// once it is the active modal window.
void WhileModal(const std::function<void()>& run, const std::function<void(QWidget*)>& drive);

}  // namespace ovix::demo::test
