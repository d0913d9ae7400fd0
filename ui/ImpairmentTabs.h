#pragma once

#include <QTabWidget>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "engine/EngineTypes.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSlider;
class QSpinBox;
class QToolButton;
class QTreeWidget;

namespace ui {

// The eight tabs that hold every setting of an emulation. The controls are the window's state:
// ReadSettings turns them into the plain settings value and ShowSettings puts a value back.
// Every user change asks for its section to be applied; nothing here talks to the engine.
class TImpairmentTabs : public QTabWidget {
  Q_OBJECT

 public:
  enum Tab { tabTransfer, tabLatency, tabLoss, tabDuplication, tabReordering, tabCorruption, tabBlocking, tabCapture };

  explicit TImpairmentTabs(QWidget* parent = nullptr);

  // The control fields of `settings`; the program-wide ones (resolutions, queue size, adapter)
  // are left as they are.
  void ReadSettings(config::TEmulationSettings& settings) const;
  // Sets every control without asking for applies, then brings captions and enabling up to date.
  void ShowSettings(const config::TEmulationSettings& settings);
  // The rate names, selecting `index`.
  void FillRates(const config::TShapingRateTable& rates, int index);
  // Maximum and ticks of the three percentage track bars; each goes back to position 1.
  void SetResolutions(int loss, int duplication, int reordering);

  // The caption rules, run by every handler and after ShowSettings.
  void SetGroupEnabled(Tab tab);
  void UpdateLossLabel();
  void UpdateDuplicationLabel();
  void UpdateReorderingLabel();
  void UpdateCorruptionControls();
  void UpdateLossBurstControls();
  // Colours the value field; true when it holds an acceptable value.
  bool ValidateBerValue();

  QTreeWidget* StatisticsList() const { return ListViewStats; }
  bool CaptureEnabled() const;

 signals:
  void applyRequested(engine::TSettingsSection section);
  void captureToggled();
  void editRatesRequested();

 private:
  QWidget* BuildTransfer();
  QWidget* BuildLatency();
  QWidget* BuildLoss();
  QWidget* BuildDuplication();
  QWidget* BuildReordering();
  QWidget* BuildCorruption();
  QWidget* BuildBlocking();
  QWidget* BuildCapture();
  void UpdateDelayKind();
  void RefreshAll();
  void BrowseCapture(QLineEdit* edit);
  void Apply(engine::TSettingsSection section) { emit applyRequested(section); }

  int lossResolution_ = config::kDefaultResolution;
  int duplicationResolution_ = config::kDefaultResolution;
  int reorderingResolution_ = config::kDefaultResolution;

  // Transfer
  QComboBox* cmbRates = nullptr;
  QToolButton* btEditRates = nullptr;
  QButtonGroup* rgDirection = nullptr;
  QTreeWidget* ListViewStats = nullptr;
  // Latency
  QCheckBox* cbEnableLatency = nullptr;
  QButtonGroup* rgDelaySettings = nullptr;
  QLabel* lbApplyDelayOn = nullptr;
  QSlider* tbLatency = nullptr;
  QLabel* lbDelayFrom = nullptr;
  QSpinBox* leDelayFrom = nullptr;
  QLabel* lbDelayTo = nullptr;
  QSpinBox* leDelayTo = nullptr;
  QLabel* lbLatencyCorrelation = nullptr;
  QSpinBox* leLatencyCorrelation = nullptr;
  // Packet loss
  QCheckBox* cbEnableLoss = nullptr;
  QButtonGroup* rgLossType = nullptr;
  QLabel* lbLossPercent = nullptr;
  QSlider* tbPacketLoss = nullptr;
  QLabel* lbLossLo = nullptr;
  QSpinBox* leLossLo = nullptr;
  QLabel* lbLossHi = nullptr;
  QSpinBox* leLossHi = nullptr;
  // Duplication
  QCheckBox* cbEnableDuplication = nullptr;
  QButtonGroup* rgDuplicationType = nullptr;
  QLabel* lbDuplication = nullptr;
  QSlider* tbDuplication = nullptr;
  // Reordering
  QCheckBox* cbEnableReordering = nullptr;
  QLabel* lbReordering = nullptr;
  QSlider* tbReordering = nullptr;
  QSpinBox* leReorderingGap = nullptr;
  // Corruption
  QCheckBox* cbCorruption = nullptr;
  QButtonGroup* rgCorruptType = nullptr;
  QRadioButton* rbCorruptPercent = nullptr;
  QRadioButton* rbCorruptBitRate = nullptr;
  QRadioButton* rbCorruptBitRatio = nullptr;
  QSlider* tbCorruption = nullptr;
  QLabel* lbCorruption = nullptr;
  QLabel* lbCorruptBerValue = nullptr;
  QLineEdit* leCorruptBerValue = nullptr;
  QComboBox* cmbCorruptBerUnit = nullptr;
  // Port blocking
  QCheckBox* cbBlocking = nullptr;
  QLineEdit* leBlocking = nullptr;
  // Capture
  QCheckBox* cbEnableCapture = nullptr;
  QLineEdit* beCaptureBefore = nullptr;
  QLineEdit* beCaptureAfter = nullptr;
  QComboBox* cmbCaptureMode = nullptr;
  QCheckBox* cbDecisionLog = nullptr;
  QLineEdit* beDecisionLog = nullptr;
  QSpinBox* leSnapLen = nullptr;
};

}  // namespace ui
