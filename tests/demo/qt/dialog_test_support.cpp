/*
 * Supplies the shared setup and input helpers that the dialog tests use. A gtest global
 * environment owns one QApplication, which EnsureApplication creates lazily and the environment's
 * TearDown deletes. LibraryEnvironment builds on it to start and stop the library around each
 * suite. RecordedServices turns its public fields into DialogServices callbacks that log each
 * request and return preset answers. The input helpers find controls by object name and drive them
 * with QTest key and mouse events, so a dialog sees the same events a user would produce.
 */
#include "dialog_test_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "ovixcapture.h"

namespace ovix::demo::test {

namespace {

// The application lives from the first test that needs it until every test
// ran, and is then deleted so its fonts and platform state are released.
class ApplicationEnvironment : public ::testing::Environment {
 public:
  // Later calls return the same application, so any number of suites can call EnsureApplication.
  QApplication* App() {
    if (app_ == nullptr) {
      app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    return app_.get();
  }
  void TearDown() override { app_.reset(); }

 private:
  // QApplication keeps references to argc and argv, so both must live as long as app_, which is
  // why they are members here.
  int argc_ = 1;
  char name_[18] = "demo_dialogs_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

// Registering hands ownership to gtest during static initialisation. The returned pointer is kept
// only to reach App().
ApplicationEnvironment* const kApplication =
    static_cast<ApplicationEnvironment*>(::testing::AddGlobalTestEnvironment(new ApplicationEnvironment));

}  // namespace

void EnsureApplication() {
  kApplication->App();
}

void LibraryEnvironment::SetUpTestSuite() {
  EnsureApplication();
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
}

void LibraryEnvironment::TearDownTestSuite() {
  OVIX_Shutdown();
}

DialogServices RecordedServices::Services() {
  return DialogServices{
      [this](QWidget*, OvixDemoMessageIcon icon, const QString& text) { messages.emplace_back(icon, text); },
      [this](QWidget*, uint32_t bgr) {
        chooserOpenedWith.push_back(bgr);
        return chooserAnswer;
      },
      [this](QWidget*) {
        ++fileDialogs;
        return fileAnswer;
      }};
}

void ChooseItem(QComboBox* combo, int item) {
  ASSERT_NE(combo, nullptr);
  ASSERT_GE(item, 0);
  ASSERT_LT(item, combo->count());
  // Moves one item per key press, so the combo's own key handling and change signals run. The
  // range checks above keep both loops within the list.
  while (combo->currentIndex() < item) {
    QTest::keyClick(combo, Qt::Key_Down);
  }
  while (combo->currentIndex() > item) {
    QTest::keyClick(combo, Qt::Key_Up);
  }
}

void Click(QWidget* dialog, const char* id) {
  auto* button = Control<QPushButton>(dialog, id);
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton);
}

void Type(QWidget* dialog, const char* id, const QString& text) {
  QWidget* target = dialog->findChild<QWidget*>(QString::fromLatin1(id));
  ASSERT_NE(target, nullptr) << "no control " << id;
  QLineEdit* edit = qobject_cast<QLineEdit*>(target);
  if (auto* combo = qobject_cast<QComboBox*>(target)) {
    edit = combo->lineEdit();
  }
  ASSERT_NE(edit, nullptr) << id << " takes no text";
  // Selecting everything and deleting it first makes the typed text replace what was there instead
  // of adding to it.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

QStringList Items(const QComboBox* combo) {
  QStringList items;
  // A null combo gives an empty list.
  for (int i = 0; combo != nullptr && i < combo->count(); ++i) {
    items.push_back(combo->itemText(i));
  }
  return items;
}

void WhileModal(const std::function<void()>& run, const std::function<void(QWidget*)>& drive) {
  bool driven = false;
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || driven) {
      return;
    }
    driven = true;
    // The driven flag together with stopping the timer makes drive run only once, even if it
    // processes events itself.
    poll.stop();
    // The QPointer turns null if drive deletes the dialog, so the check below never touches a
    // freed widget.
    QPointer<QWidget> dialog(modal);
    drive(modal);
    if (dialog != nullptr && dialog->isVisible()) {
      ADD_FAILURE() << "the dialog stayed open";
      dialog->close();  // let the run return rather than hang
    }
  });
  poll.start();
  // run blocks in the modal dialog's event loop, and the timer fires inside that loop.
  run();
  EXPECT_TRUE(driven) << "the dialog never became modal";
}

}  // namespace ovix::demo::test
