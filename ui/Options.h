#pragma once

#include <QDialog>
#include <QKeySequence>
#include <QString>

class QButtonGroup;
class QGroupBox;
class QKeySequenceEdit;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace ui {

class TModalCtrlFrame;

// What the options dialog shows and gives back; the window keeps it in its preferences.
struct TOptionValues {
  int GraphUnit = 0;  // 0 "Bit/s", 1 "Byte/s"
  int GraphType = 0;  // 0 "Histogram", 1 "Polyline", 2 "Columns"
  bool AutoScale = true;
  QString ScaleText;  // the fixed maximum as typed
  int MaxQueueSize = 10000;
  int Hotkey = 0;  // shortcut code, 0 = none
  QString SeedText;  // the seed of the runs' random decisions as typed; empty: a new one each run
};

// The settings' hot key code (virtual key in the low byte, 0x2000 Shift, 0x4000 Ctrl, 0x8000 Alt)
// and the key sequence the hot key box edits; keys without a code give 0.
QKeySequence ShortcutOfHotkey(int code);
int HotkeyOfShortcut(const QKeySequence& sequence);

// The graph's unit, type and scale, the engine's queue size and the start/stop hot key.
class TfmOptions : public QDialog {
  Q_OBJECT

 public:
  explicit TfmOptions(QWidget* owner);

  void SetValues(const TOptionValues& values);
  TOptionValues Values() const;
  QString ScaleCaption() const;

  QGroupBox* rgGraphUnit = nullptr;
  QGroupBox* rgGraphType = nullptr;
  QGroupBox* gbScaleGroup = nullptr;
  QRadioButton* rbScaleAuto = nullptr;
  QRadioButton* rbScaleFixed = nullptr;
  QLabel* lbScale = nullptr;
  QLineEdit* leScale = nullptr;
  QGroupBox* gbQueueLimit = nullptr;
  QSpinBox* udMaxQueueSize = nullptr;
  QLabel* lbHotKey = nullptr;
  QKeySequenceEdit* hkHotKey = nullptr;
  QLabel* lbSeed = nullptr;
  QLineEdit* leSeed = nullptr;
  TModalCtrlFrame* mcOKCancel = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void UpdateScaleCaption();
  void UpdateScaleEnabled();

  QButtonGroup* units_ = nullptr;
  QButtonGroup* types_ = nullptr;
};

}  // namespace ui
