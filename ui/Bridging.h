#pragma once

#include <functional>
#include <vector>

#include <QDialog>

#include "config/Preferences.h"
#include "driverapi/Records.h"
#include "netinfo/Adapters.h"
#include "ui/BridgeChoice.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace ui {

class TModalCtrlFrame;

// "Ethernet Bridge": whether Start bridges two adapters, and which. Works on copies of the
// window's adapter entries and list; the caller takes Preferences() after OK.
class TfmBridging : public QDialog {
  Q_OBJECT

 public:
  TfmBridging(QWidget* owner, std::vector<netinfo::AdapterItem> items, const driverapi::AdapterList& list,
              const config::TBridgePreferences& stored);

  TBridgeChoice Choice() const;
  // What OK leaves to be stored; the stored setting until OK succeeds.
  const config::TBridgePreferences& Preferences() const { return preferences_; }
  // Where a refusal is told; an error box titled "Linkwarp" by default.
  void SetReporter(std::function<void(const QString&)> report) { report_ = std::move(report); }

  void accept() override;

  QCheckBox* cbEnableBridging = nullptr;
  QComboBox* cmbAdapterA = nullptr;
  QLabel* lbAnd = nullptr;
  QComboBox* cmbAdapterB = nullptr;
  TModalCtrlFrame* mcOKCancel = nullptr;

 private:
  std::vector<netinfo::AdapterItem> items_;
  driverapi::AdapterList list_{};
  config::TBridgePreferences preferences_;
  std::function<void(const QString&)> report_;
};

}  // namespace ui
