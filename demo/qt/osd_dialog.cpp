/*
 * Builds and runs the overlay dialog on top of the widget-free overlay form rules. The constructor
 * completes its own copy of the item, derives the starting field texts, and places controls at
 * fixed positions for the text or image variant. Fields gathers the widget texts back, and accept
 * passes them to ReadOsdFields. The colour and file buttons go through the dialog services, so a
 * caller can supply its own. RunOsdDialog copies the edited item out only after acceptance.
 */
#include "osd_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dialog_widgets.h"

namespace ovix::demo {

namespace {
// Room kept right of the rightmost control.
constexpr int kControlMargin = 12;
}  // namespace

// The item is completed before its fields are derived, so an opacity of 0 reaches InitialOsdFields
// as 1.0 and is shown as "1.00".
COsdDlg::COsdDlg(OsdVariant variant, const OvixOsdItem& item, DialogServices services, QWidget* owner)
    : QDialog(owner), variant_(variant), services_(std::move(services)), item_(item) {
  CompleteOsdItem(item_, variant_);
  const OsdFields fields = InitialOsdFields(item_, variant_);
  const bool image = variant_ == OsdVariant::Image;

  setObjectName(image ? QStringLiteral("OvixMfcImageOsdDialogV331")
                      : QStringLiteral("OvixMfcTextOsdDialogV331"));
  setWindowTitle(image ? QStringLiteral("Image OSD") : QStringLiteral("Text OSD"));
  setFixedSize(image ? 620 : 520, 330);

  // Each branch below creates this button, and it is wired once after the branch; in both variants
  // it edits item_.backColor.
  QPushButton* backColour = nullptr;
  if (image) {
    AddStatic(this, QStringLiteral("BMP File"), 18, 22, 100, 22);
    imagePath_ = AddEdit(this, "3011", 125, 18, 360, 24);
    imagePath_->setText(fields.imagePath);
    auto* browse = AddButton(this, "3012", QStringLiteral("Browse..."), 495, 17, 90, 26);
    connect(browse, &QPushButton::clicked, this, &COsdDlg::Browse);
    transparent_ =
        AddCheckBox(this, "3010", QStringLiteral("Transparent Background Color"), 125, 176, 230, 24);
    backColour = AddButton(this, "3009", QStringLiteral("Choose Key Color"), 370, 172, 135, 28);
  } else {
    AddStatic(this, QStringLiteral("Text"), 18, 22, 110, 22);
    text_ = AddEdit(this, "3001", 125, 18, 360, 24);
    text_->setText(fields.text);
    AddStatic(this, QStringLiteral("Font"), 18, 180, 90, 22);
    font_ = AddDropDown(this, "3013", 125, 176, 180, true);
    for (const char* name : kOsdFonts) {
      font_->addItem(QString::fromLatin1(name));
    }
    // The stored name goes in as edit text rather than as a chosen row, so it need not be one of
    // the listed fonts.
    font_->setEditText(fields.fontName);
    AddStatic(this, QStringLiteral("Size"), 318, 180, 42, 22);
    size_ = AddNumericEdit(this, "3007", 360, 176, 55, 24);
    size_->setText(fields.size);
    auto* textColour = AddButton(this, "3008", QStringLiteral("Text Color"), 430, 176, 105, 28);
    // Colours are edited in place on item_, and ReadOsdFields starts from item_, so a chosen
    // colour survives OK; a cancelled chooser leaves the colour unchanged.
    connect(textColour, &QPushButton::clicked, this, [this] { ChooseColour(item_.color); });
    backColour = AddButton(this, "3009", QStringLiteral("Background Color"), 125, 212, 135, 28);
    transparent_ = AddCheckBox(this, "3010", QStringLiteral("Transparent Background"), 280, 212, 200, 24);
  }
  connect(backColour, &QPushButton::clicked, this, [this] { ChooseColour(item_.backColor); });
  transparent_->setChecked(fields.transparent);

  AddStatic(this, QStringLiteral("X"), 18, 70, 35, 22);
  x_ = AddNumericEdit(this, "3002", 55, 66, 80, 24);
  AddStatic(this, QStringLiteral("Y"), 160, 70, 22, 22);
  y_ = AddNumericEdit(this, "3003", 185, 66, 80, 24);
  AddStatic(this, QStringLiteral("Width"), 18, 110, 60, 22);
  width_ = AddNumericEdit(this, "3004", 80, 106, 80, 24);
  AddStatic(this, QStringLiteral("Height"), 190, 110, 52, 22);
  height_ = AddNumericEdit(this, "3005", 245, 106, 80, 24);
  AddStatic(this, QStringLiteral("Opacity 0.0-1.0"), 18, 145, 125, 22);
  opacity_ = AddEdit(this, "3006", 145, 141, 80, 24);
  x_->setText(fields.x);
  y_->setText(fields.y);
  width_->setText(fields.width);
  height_->setText(fields.height);
  opacity_->setText(fields.opacity);

  auto* ok = AddButton(this, "2008", QStringLiteral("OK"), 395, 250, 90, 30);
  ok->setDefault(true);
  auto* cancel = AddButton(this, "2009", QStringLiteral("Cancel"), 500, 250, 90, 30);
  connect(ok, &QPushButton::clicked, this, &COsdDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &COsdDlg::reject);
  // The text variant's "Text Color" and "Cancel" reach past its 520 pixels;
  // the window grows to hold them rather than cut them off.
  const int rightmost = childrenRect().right() + 1;
  // In the text variant Cancel ends at 590, so the width becomes 602 instead of 520; in the image
  // variant 602 fits within 620 and nothing changes.
  if (rightmost + kControlMargin > width()) setFixedSize(rightmost + kControlMargin, height());
}

// Reads only its own variant's widgets, because the other variant's pointers stay null; those
// fields stay empty.
OsdFields COsdDlg::Fields() const {
  OsdFields fields;
  if (variant_ == OsdVariant::Image) {
    fields.imagePath = imagePath_->text();
  } else {
    fields.text = text_->text();
    fields.fontName = font_->currentText();
    fields.size = size_->text();
  }
  fields.x = x_->text();
  fields.y = y_->text();
  fields.width = width_->text();
  fields.height = height_->text();
  fields.opacity = opacity_->text();
  fields.transparent = transparent_->isChecked();
  return fields;
}

// On MissingImage, item_ is left as it was and the dialog stays open. accepted_ is set only after
// a full read, and RunOsdDialog checks that flag.
void COsdDlg::accept() {
  if (ReadOsdFields(Fields(), variant_, item_) == OsdReadResult::MissingImage) {
    services_.showMessage(this, OvixDemoMessageIcon::Warning, QStringLiteral("Please select a BMP file."));
    return;
  }
  accepted_ = true;
  QDialog::accept();
}

// Chooser 0x000000FF comes back as 0xFFFF0000, which is opaque red in the item's order.
void COsdDlg::ChooseColour(uint32_t& colour) {
  if (const auto chosen = services_.chooseColour(this, ToChooserColour(colour))) {
    colour = FromChooserColour(*chosen);
  }
}

void COsdDlg::Browse() {
  if (const auto path = services_.openBitmapFile(this)) {
    imagePath_->setText(*path);
  }
}

// Because the dialog edits a copy, *item changes only on acceptance; a closed or cancelled dialog
// leaves it uncompleted.
bool RunOsdDialog(QWidget* owner, OsdVariant variant, OvixOsdItem* item, DialogServices services) {
  if (item == nullptr) {
    return false;
  }
  COsdDlg dialog(variant, *item, std::move(services), owner);
  RunModalOnOwner(dialog, owner);
  if (!dialog.Accepted()) {
    return false;
  }
  *item = dialog.Item();
  return true;
}

}  // namespace ovix::demo
