#pragma once

#include <functional>
#include <optional>

#include <QDialog>

#include "selection/IPUtil.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace ui {

class TIPv4Edit;

// "MAC Address Lookup": the hardware address behind an IPv4 address on the local network. The
// lookup may wait seconds for a neighbour to answer, so it runs on a pool thread and its result
// comes back on the window's thread; a dialog closed meanwhile is simply not told.
class TfmMacLookup : public QDialog {
  Q_OBJECT

 public:
  // Gives the address or throws; netinfo's neighbour-table lookup by default.
  using TLookup = std::function<selection::THWAddr(const selection::TIPAddr&)>;

  explicit TfmMacLookup(QWidget* owner, TLookup lookup = {});

  // All zero until a lookup has succeeded; the dialog then closes with OK.
  const selection::THWAddr& Result() const { return result_; }
  bool Busy() const { return busy_; }
  // Where a failure is told; an error box titled "Linkwarp" by default.
  void SetReporter(std::function<void(const QString&)> report) { report_ = std::move(report); }
  void Lookup();

  QGroupBox* gbAddress = nullptr;
  QLabel* imCard = nullptr;
  TIPv4Edit* edIPAddr = nullptr;
  QPushButton* btLookup = nullptr;
  QPushButton* btCancel = nullptr;

 signals:
  // The result has been handled: stored and the dialog closed, the failure reported, or the answer
  // dropped because the dialog was closed meanwhile.
  void lookupFinished();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Finished(std::optional<selection::THWAddr> found);

  TLookup lookup_;
  selection::THWAddr result_{};
  bool busy_ = false;
  std::function<void(const QString&)> report_;
};

}  // namespace ui
