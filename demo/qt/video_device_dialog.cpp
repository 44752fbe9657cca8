/*
 * Shows and edits a video input configuration through a VideoDeviceModel that holds every choice.
 * After each user choice in a list, the model is updated and all four lists and the information
 * text are rebuilt from it. OK asks the model to accept the configuration, and the property-page
 * buttons pass the dialog's native window and the selected device to the catalog.
 * RunVideoDeviceDialog refreshes the device list before the dialog is built.
 */
#include "video_device_dialog.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <utility>

#include "dialog_widgets.h"

namespace ovix::demo {

namespace {

// Rebuilds the list from the model's items, each with its data, and selects the model's chosen
// index.
void ShowChoices(QComboBox* combo, const ChoiceList& list) {
  // Filling is not a user's choice: no handler may run for it.
  const QSignalBlocker quiet(combo);
  combo->clear();
  for (const ChoiceItem& item : list.items) {
    combo->addItem(QString::fromUtf8(item.text), item.data);
  }
  combo->setCurrentIndex(list.selected);
}

}  // namespace

CVideoDeviceDlg::CVideoDeviceDlg(VideoDeviceCatalog& catalog, const OvixVideoInputConfig* config,
                                 DialogServices services, QWidget* owner)
    : QDialog(owner), catalog_(catalog), services_(std::move(services)), model_(catalog, config) {
  setObjectName(QStringLiteral("OvixMfcVideoDeviceDialogV331"));
  setWindowTitle(QStringLiteral("Properties: Video Capture Device"));
  setFixedSize(700, 440);

  AddStatic(this, QStringLiteral("Video Capture Device"), 18, 20, 170, 22);
  devices_ = AddDropDown(this, "1001", 185, 18, 430);
  auto* configureVideo = AddButton(this, "2005", QStringLiteral("Configure Video"), 185, 55, 145, 28);
  auto* configureCrossbar = AddButton(this, "2006", QStringLiteral("Configure Crossbar"), 345, 55, 160, 28);
  AddStatic(this, QStringLiteral("Resolution"), 18, 105, 150, 22);
  resolutions_ = AddDropDown(this, "2002", 185, 102, 190);
  AddStatic(this, QStringLiteral("FPS"), 400, 105, 50, 22);
  frameRates_ = AddDropDown(this, "2003", 450, 102, 165);
  AddStatic(this, QStringLiteral("Pixel Format"), 18, 145, 150, 22);
  formats_ = AddDropDown(this, "2004", 185, 142, 190);
  AddStatic(this, QStringLiteral("Information"), 18, 190, 150, 22);
  information_ = AddStatic(this, QString(), 185, 188, 430, 95, "2007");
  information_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The information lines are aligned with blanks.
  information_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* ok = AddButton(this, "2008", QStringLiteral("OK"), 445, 325, 90, 30);
  ok->setDefault(true);
  auto* cancel = AddButton(this, "2009", QStringLiteral("Cancel"), 555, 325, 90, 30);

  // `activated` comes only from the user, never from filling a list.
  const std::pair<QComboBox*, void (VideoDeviceModel::*)(int)> lists[] = {
      {devices_, &VideoDeviceModel::SelectDevice},
      {resolutions_, &VideoDeviceModel::SelectResolution},
      {frameRates_, &VideoDeviceModel::SelectFrameRate},
      {formats_, &VideoDeviceModel::SelectFormat}};
  // Each list calls its own model selector with the chosen row. The whole view is then redrawn,
  // because ShowModel rebuilds every list from the model.
  for (const auto& [combo, select] : lists) {
    connect(combo, &QComboBox::activated, this, [this, select](int item) {
      (model_.*select)(item);
      ShowModel();
    });
  }
  connect(configureVideo, &QPushButton::clicked, this, &CVideoDeviceDlg::ConfigureVideo);
  connect(configureCrossbar, &QPushButton::clicked, this, &CVideoDeviceDlg::ConfigureCrossbar);
  connect(ok, &QPushButton::clicked, this, &CVideoDeviceDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CVideoDeviceDlg::reject);

  // Runs only after every list is built and connected, because ShowModel fills all four lists.
  model_.Initialise();
  ShowModel();
}

void CVideoDeviceDlg::ShowModel() {
  ShowChoices(devices_, model_.Devices());
  ShowChoices(resolutions_, model_.Resolutions());
  ShowChoices(frameRates_, model_.FrameRates());
  ShowChoices(formats_, model_.Formats());
  // A label breaks lines at "\n"; the model keeps the text's own "\r\n".
  information_->setText(
      QString::fromUtf8(model_.Information()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void CVideoDeviceDlg::accept() {
  // A refused configuration shows a warning and keeps the dialog open, so RunVideoDeviceDialog
  // reads Config only after this succeeds.
  if (!model_.Accept()) {
    services_.showMessage(this, OvixDemoMessageIcon::Warning, QStringLiteral("Invalid video capture configuration."));
    return;
  }
  QDialog::accept();
}

void CVideoDeviceDlg::ConfigureVideo() {
  // The property page's result is ignored here, unlike the crossbar page's.
  catalog_.ShowDevicePropertyPage(reinterpret_cast<void*>(winId()), model_.SelectedDevice());
}

void CVideoDeviceDlg::ConfigureCrossbar() {
  // Any non-zero result is reported as the device having no crossbar page.
  if (catalog_.ShowCrossbarPropertyPage(reinterpret_cast<void*>(winId()), model_.SelectedDevice()) != 0) {
    services_.showMessage(this, OvixDemoMessageIcon::Information,
                          QStringLiteral("This device does not expose a DirectShow crossbar property page."));
  }
}

bool RunVideoDeviceDialog(QWidget* owner, OvixVideoInputConfig* config, VideoDeviceCatalog& catalog,
                          DialogServices services) {
  // The refresh runs before the dialog and its model exist, so the model reads the current list;
  // the refresh result is not checked.
  catalog.Refresh();
  CVideoDeviceDlg dialog(catalog, config, std::move(services), owner);
  RunModalOnOwner(dialog, owner);
  if (!dialog.Accepted()) {
    return false;
  }
  // With a null config the dialog still runs and returns true on OK, but nothing is written back.
  if (config != nullptr) {
    *config = dialog.Config();
  }
  return true;
}

bool RunVideoDeviceDialog(QWidget* owner, OvixVideoInputConfig* config, DialogServices services) {
  // This catalog lives only for the call; the overload above accepts any other catalog.
  LibraryVideoDeviceCatalog catalog;
  return RunVideoDeviceDialog(owner, config, catalog, std::move(services));
}

}  // namespace ovix::demo
