// The video device dialog: a capture device and one of its uncompressed
// formats for a channel, and the device's own property pages.
//
//   OvixVideoInputConfig config = ...;            // or pass nullptr for the default
//   if (ovix::demo::RunVideoDeviceDialog(owner, &config)) { ... open the channel ... }
#pragma once

#include <QDialog>

#include "dialog_services.h"
#include "ovixcapture.h"
#include "video_device_catalog.h"
#include "video_device_model.h"

class QComboBox;
class QLabel;

namespace ovix::demo {

class CVideoDeviceDlg : public QDialog {
  Q_OBJECT
 public:
  // Builds the window and fills it at once; `config` null means the
  // default config. The catalog must outlive the dialog.
  CVideoDeviceDlg(VideoDeviceCatalog& catalog, const OvixVideoInputConfig* config, DialogServices services,
                  QWidget* owner = nullptr);

  // After the window closed: whether the user confirmed, and the config.
  bool Accepted() const { return model_.Accepted(); }
  const OvixVideoInputConfig& Config() const { return model_.Config(); }
  const VideoDeviceModel& Model() const { return model_; }

  void accept() override;

 private:
  void ShowModel();
  void ConfigureVideo();
  void ConfigureCrossbar();

  VideoDeviceCatalog& catalog_;
  DialogServices services_;
  VideoDeviceModel model_;
  QComboBox* devices_ = nullptr;
  QComboBox* resolutions_ = nullptr;
  QComboBox* frameRates_ = nullptr;
  QComboBox* formats_ = nullptr;
  QLabel* information_ = nullptr;
};

// Refreshes the library's device list, runs the dialog modally on `owner`
// and, when the user confirms, writes the chosen config into `config` (which
// may be null to start from the default; then nothing is written back).
// True when confirmed.
bool RunVideoDeviceDialog(QWidget* owner, OvixVideoInputConfig* config,
                          DialogServices services = DialogServices::Standard());
bool RunVideoDeviceDialog(QWidget* owner, OvixVideoInputConfig* config, VideoDeviceCatalog& catalog,
                          DialogServices services);

}  // namespace ovix::demo
