/*
 * Builds the options dialog and converts between the settings' integer hot key code and the key
 * sequence its hot key box edits. SetValues pushes a TOptionValues into the widgets and Values
 * reads them back, so a caller fills the dialog, runs it and then reads the result. The unit and
 * type radio groups give each button an id equal to its item's index, which is exactly what
 * GraphUnit and GraphType store. The scale caption follows the checked unit, and the scale edit is
 * enabled only for a fixed scale; both are refreshed on every value change and again when the
 * dialog is shown.
 */
#include "ui/Options.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/HotKey.h"
#include "ui/ModalCtrl.h"

namespace ui {

namespace {

// Virtual-key codes of the keys that are not letters or digits (those share Qt's codes).
struct TKeyPair {
  int VirtualKey;
  Qt::Key Key;
};
constexpr TKeyPair kKeys[] = {
    {0x08, Qt::Key_Backspace}, {0x09, Qt::Key_Tab},    {0x0D, Qt::Key_Return}, {0x13, Qt::Key_Pause},
    {0x1B, Qt::Key_Escape},    {0x20, Qt::Key_Space},  {0x21, Qt::Key_PageUp}, {0x22, Qt::Key_PageDown},
    {0x23, Qt::Key_End},       {0x24, Qt::Key_Home},   {0x25, Qt::Key_Left},   {0x26, Qt::Key_Up},
    {0x27, Qt::Key_Right},     {0x28, Qt::Key_Down},   {0x2D, Qt::Key_Insert}, {0x2E, Qt::Key_Delete},
};

// Lays the items out row by row, `columns` to a row, with each button's id being its index: three
// items in two columns land at (0,0), (0,1) and (1,0). The group goes back through `group` and is
// parented to `owner`, because a QButtonGroup is not a widget and cannot sit in the box's layout.
QGroupBox* RadioGroup(const char* name, const QString& caption, const QStringList& items, int columns,
                      QButtonGroup*& group, QWidget* owner) {
  auto* box = new QGroupBox(caption);
  box->setObjectName(QString::fromLatin1(name));
  auto* grid = new QGridLayout(box);
  group = new QButtonGroup(owner);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i]);
    group->addButton(button, i);
    grid->addWidget(button, i / columns, i % columns);
  }
  return box;
}

}  // namespace

// Only the low byte picks the key: letters and digits pass through because their codes equal Qt's,
// 0x70..0x87 map onto F1..F24, and the rest come from kKeys. A low byte none of these covers gives
// an empty sequence, whatever the modifier bits are. Example: 0x4041 has low byte 0x41 (Qt::Key_A)
// and the Ctrl bit set, so it gives Ctrl+A.
QKeySequence ShortcutOfHotkey(int code) {
  const int virtualKey = code & 0xFF;
  int key = 0;
  if ((virtualKey >= 0x41 && virtualKey <= 0x5A) || (virtualKey >= 0x30 && virtualKey <= 0x39)) key = virtualKey;
  if (virtualKey >= 0x70 && virtualKey <= 0x87) key = Qt::Key_F1 + (virtualKey - 0x70);
  for (const TKeyPair& pair : kKeys)
    if (pair.VirtualKey == virtualKey) key = pair.Key;
  if (key == 0) return QKeySequence();
  Qt::KeyboardModifiers modifiers;
  if (code & kHotkeyShift) modifiers |= Qt::ShiftModifier;
  if (code & kHotkeyCtrl) modifiers |= Qt::ControlModifier;
  if (code & kHotkeyAlt) modifiers |= Qt::AltModifier;
  return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key)));
}

// Only the first combination of the sequence is read, and modifiers other than Shift, Ctrl and Alt
// are dropped. A key with no code, such as F25 or a comma, gives 0, the same as no hot key.
// Example: Shift+F2 is Key_F1 + 1, so the code is 0x71 | kHotkeyShift.
int HotkeyOfShortcut(const QKeySequence& sequence) {
  if (sequence.isEmpty()) return 0;
  const QKeyCombination combination = sequence[0];
  const int key = combination.key();
  int virtualKey = 0;
  if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) virtualKey = key;
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) virtualKey = 0x70 + (key - Qt::Key_F1);
  for (const TKeyPair& pair : kKeys)
    if (pair.Key == key) virtualKey = pair.VirtualKey;
  if (virtualKey == 0) return 0;
  const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
  if (modifiers & Qt::ShiftModifier) virtualKey |= kHotkeyShift;
  if (modifiers & Qt::ControlModifier) virtualKey |= kHotkeyCtrl;
  if (modifiers & Qt::AltModifier) virtualKey |= kHotkeyAlt;
  return virtualKey;
}

TfmOptions::TfmOptions(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("fmOptions"));
  setWindowTitle(tr("Options"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);

  rgGraphUnit = RadioGroup("rgGraphUnit", tr("Graph unit"), {tr("Bit/s"), tr("Byte/s")}, 2, units_, this);
  rgGraphType = RadioGroup("rgGraphType", tr("Graph type"), {tr("Histogram"), tr("Polyline"), tr("Columns")}, 3,
                           types_, this);
  layout->addWidget(rgGraphUnit);
  layout->addWidget(rgGraphType);

  gbScaleGroup = new QGroupBox(tr("Graph scale"));
  gbScaleGroup->setObjectName(QStringLiteral("gbScaleGroup"));
  auto* scale = new QGridLayout(gbScaleGroup);
  rbScaleAuto = new QRadioButton(tr("Automatic"));
  rbScaleAuto->setObjectName(QStringLiteral("rbScaleAuto"));
  rbScaleFixed = new QRadioButton(tr("Fixed"));
  rbScaleFixed->setObjectName(QStringLiteral("rbScaleFixed"));
  lbScale = new QLabel;
  lbScale->setObjectName(QStringLiteral("lbScale"));
  leScale = new QLineEdit;
  leScale->setObjectName(QStringLiteral("leScale"));
  leScale->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), leScale));
  lbScale->setBuddy(leScale);
  scale->addWidget(rbScaleAuto, 0, 0);
  scale->addWidget(lbScale, 0, 1);
  scale->addWidget(rbScaleFixed, 1, 0);
  scale->addWidget(leScale, 1, 1);
  scale->setColumnStretch(1, 1);
  layout->addWidget(gbScaleGroup);

  gbQueueLimit = new QGroupBox(tr("Misc"));
  gbQueueLimit->setObjectName(QStringLiteral("gbQueueLimit"));
  auto* misc = new QVBoxLayout(gbQueueLimit);
  auto* queueLabel = new QLabel(tr("Maximum queue size"));
  udMaxQueueSize = new QSpinBox;
  udMaxQueueSize->setObjectName(QStringLiteral("udMaxQueueSize"));
  // QSpinBox::setValue clamps to this range, so a stored size outside 10..10000 is shown, and read
  // back, as the nearest bound.
  udMaxQueueSize->setRange(10, 10000);
  udMaxQueueSize->setSingleStep(100);
  udMaxQueueSize->setGroupSeparatorShown(false);
  queueLabel->setBuddy(udMaxQueueSize);
  lbHotKey = new QLabel(tr("Start/Stop Hotkey"));
  lbHotKey->setObjectName(QStringLiteral("lbHotKey"));
  hkHotKey = new QKeySequenceEdit;
  hkHotKey->setObjectName(QStringLiteral("hkHotKey"));
  lbHotKey->setBuddy(hkHotKey);
  misc->addWidget(queueLabel);
  misc->addWidget(udMaxQueueSize);
  misc->addWidget(lbHotKey);
  misc->addWidget(hkHotKey);
  lbSeed = new QLabel(tr("Random seed (empty: new each run)"));
  lbSeed->setObjectName(QStringLiteral("lbSeed"));
  leSeed = new QLineEdit;
  leSeed->setObjectName(QStringLiteral("leSeed"));
  // Up to 20 digits or nothing may be typed, and an empty text means a new seed for each run.
  leSeed->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), leSeed));
  lbSeed->setBuddy(leSeed);
  misc->addWidget(lbSeed);
  misc->addWidget(leSeed);
  layout->addWidget(gbQueueLimit);
  layout->addStretch(1);

  mcOKCancel = new TModalCtrlFrame(this);
  layout->addWidget(mcOKCancel, 0, Qt::AlignRight);

  connect(units_, &QButtonGroup::idClicked, this, &TfmOptions::UpdateScaleCaption);
  connect(types_, &QButtonGroup::idClicked, this, &TfmOptions::UpdateScaleCaption);
  connect(rbScaleAuto, &QRadioButton::clicked, this, &TfmOptions::UpdateScaleEnabled);
  connect(rbScaleFixed, &QRadioButton::clicked, this, &TfmOptions::UpdateScaleEnabled);
  // Fills the widgets with the defaults, so that a checked unit, type and scale mode exist even if
  // SetValues is never called, and so that the fixed size is measured with them in place.
  SetValues(TOptionValues{});
  setFixedSize(sizeHint().expandedTo(QSize(320, 420)));
}

void TfmOptions::SetValues(const TOptionValues& values) {
  // A unit or type outside the group's ids has no button, so the previous check stays as it was.
  if (auto* button = units_->button(values.GraphUnit)) button->setChecked(true);
  if (auto* button = types_->button(values.GraphType)) button->setChecked(true);
  (values.AutoScale ? rbScaleAuto : rbScaleFixed)->setChecked(true);
  leScale->setText(values.ScaleText);
  udMaxQueueSize->setValue(values.MaxQueueSize);
  hkHotKey->setKeySequence(ShortcutOfHotkey(values.Hotkey));
  leSeed->setText(values.SeedText);
  // Called directly because setChecked emits neither the groups' idClicked nor the buttons'
  // clicked, which are the signals that keep the caption and the edit in step.
  UpdateScaleCaption();
  UpdateScaleEnabled();
}

TOptionValues TfmOptions::Values() const {
  TOptionValues values;
  // checkedId is -1 when no button is checked, and that case is read back as 0.
  values.GraphUnit = std::max(units_->checkedId(), 0);
  values.GraphType = std::max(types_->checkedId(), 0);
  values.AutoScale = rbScaleAuto->isChecked();
  values.ScaleText = leScale->text();
  values.MaxQueueSize = udMaxQueueSize->value();
  values.Hotkey = HotkeyOfShortcut(hkHotKey->keySequence());
  values.SeedText = leSeed->text();
  return values;
}

QString TfmOptions::ScaleCaption() const { return lbScale->text(); }

void TfmOptions::showEvent(QShowEvent* event) {
  UpdateScaleCaption();
  hkHotKey->setFixedHeight(udMaxQueueSize->sizeHint().height());
  UpdateScaleEnabled();
  QDialog::showEvent(event);
}

void TfmOptions::UpdateScaleCaption() {
  const QAbstractButton* unit = units_->checkedButton();
  // With Byte/s checked the caption reads "Max Rate (Byte/s)"; with no unit checked the
  // parentheses stay empty.
  lbScale->setText(tr("Max Rate (%1)").arg(unit ? unit->text() : QString()));
}

// Only the edit is disabled: the value typed for a fixed scale stays for the next time.
void TfmOptions::UpdateScaleEnabled() { leScale->setEnabled(rbScaleFixed->isChecked()); }

}  // namespace ui
