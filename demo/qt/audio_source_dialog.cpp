/*
 * A modal dialog that lists audio input devices in a combo box. Its second constructor takes the
 * list ready-made, while the first reads the devices. On OK it stores the chosen entry's device
 * index in device_; otherwise device_ is left as it was.
 */
#include "audio_source_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include "dialog_text.h"
#include "dialog_widgets.h"

namespace ovix::demo {

// The devices are read once, here; the list is not refreshed while the dialog is open.
CAudioSourceDlg::CAudioSourceDlg(QWidget* owner) : CAudioSourceDlg(ReadAudioInputDevices(), owner) {}

CAudioSourceDlg::CAudioSourceDlg(std::vector<AudioDeviceEntry> devices, QWidget* owner)
    : QDialog(owner), devices_(std::move(devices)) {
  setObjectName(QStringLiteral("201"));
  setWindowTitle(QStringLiteral("Properties: Audio Input Capture"));
  setFont(QFont(QStringLiteral("Segoe UI"), 9));
  // The size is given in dialog units and converted with the 9-point font set just above, so the
  // dialog scales with that font.
  setFixedSize(DialogUnitsToPixels(font(), 360, 86));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Audio Input Device"), this));
  list_ = new QComboBox(this);
  list_->setObjectName(QStringLiteral("1001"));
  list_->addItems(AudioSourceItems(devices_));
  // With no devices nothing is selected (index -1), so accept leaves device_ unchanged.
  list_->setCurrentIndex(devices_.empty() ? -1 : 0);
  layout->addWidget(list_);
  layout->addStretch();

  auto* buttons = AddOkCancel(this);
  layout->addWidget(buttons);
}

void CAudioSourceDlg::accept() {
  const int item = list_->currentIndex();
  if (item >= 0 && item < static_cast<int>(devices_.size())) {
    // Stores the entry's own index field, not the combo row number.
    device_ = devices_[static_cast<std::size_t>(item)].index;
  }
  QDialog::accept();
}

}  // namespace ovix::demo
