// The audio source dialog: picks the audio capture endpoint of a channel.
//
//   ovix::demo::CAudioSourceDlg dialog(owner);
//   if (dialog.exec() == QDialog::Accepted) { use dialog.DeviceIndex(); }
#pragma once

#include <QDialog>
#include <vector>

#include "audio_source_list.h"

class QComboBox;

namespace ovix::demo {

class CAudioSourceDlg : public QDialog {
  Q_OBJECT
 public:
  // Lists the library's audio capture endpoints.
  explicit CAudioSourceDlg(QWidget* owner = nullptr);
  // Lists the given endpoints.
  CAudioSourceDlg(std::vector<AudioDeviceEntry> devices, QWidget* owner);

  // The device index of the chosen endpoint (0 until a choice is stored).
  int DeviceIndex() const { return device_; }

  void accept() override;

 private:
  std::vector<AudioDeviceEntry> devices_;
  QComboBox* list_ = nullptr;
  int device_ = 0;
};

}  // namespace ovix::demo
