#pragma once

#include <functional>
#include <optional>

#include <QDialog>
#include <QStringList>

#include "selection/FilterForm.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QToolButton;

namespace ui {

class TIPv4Edit;
class TIPv6Edit;
class TModalCtrlFrame;

// The controls of one endpoint's page ("Source" or "Destination").
struct TEndpointControls {
  QWidget* Page = nullptr;
  QGroupBox* gbAddr = nullptr;
  QRadioButton* rbLocalHost = nullptr;
  QRadioButton* rbMacAddr = nullptr;
  QRadioButton* rbIpAddr = nullptr;
  QRadioButton* rbIpRange = nullptr;
  QRadioButton* rbIpAny = nullptr;
  QRadioButton* rbGroup = nullptr;
  QLineEdit* edMac = nullptr;
  QToolButton* btMacLookup = nullptr;
  QLabel* lbFrom = nullptr;
  QLabel* lbTo = nullptr;
  TIPv4Edit* edIPv4First = nullptr;
  TIPv6Edit* edIPv6First = nullptr;
  TIPv4Edit* edIPv4Last = nullptr;
  TIPv6Edit* edIPv6Last = nullptr;
  QComboBox* cmbGroup = nullptr;
  QGroupBox* gbPort = nullptr;
  QRadioButton* rbPortAny = nullptr;
  QRadioButton* rbPortSingle = nullptr;
  QRadioButton* rbPortRange = nullptr;
  QRadioButton* rbPortList = nullptr;
  QStackedWidget* nbPort = nullptr;
  QLineEdit* edPortSingle = nullptr;
  QLineEdit* lePortFrom = nullptr;
  QLineEdit* lePortTo = nullptr;
  QListWidget* lbPortList = nullptr;
  QPushButton* btAddPort = nullptr;
  QPushButton* btDelPort = nullptr;
  QButtonGroup* AddressKinds = nullptr;  // button ids are the address kinds
  QButtonGroup* PortKinds = nullptr;     // button ids are the port kinds
};

// "Filter Settings": edits the traffic filter as a set of controls. The owner loads the controls
// from its filter, and on OK (which validates first) writes them back to it.
class TfmEditFilter : public QDialog {
  Q_OBJECT

 public:
  TfmEditFilter(QWidget* owner, const QStringList& groupNames);

  void SetForm(const selection::TFilterForm& form);
  selection::TFilterForm Form() const;

  // Validates; on the first problem switches to its page, focuses its control, reports and stays.
  void accept() override;

  // Seams a test may replace: the error box, the input box, and the MAC address lookup.
  std::function<void(const QString&)> ReportError;
  std::function<std::optional<QString>(const QString& caption, const QString& prompt)> AskText;
  std::function<std::optional<selection::THWAddr>(QWidget* owner)> LookUpMac;

  QTabWidget* Pages = nullptr;
  QWidget* tsGeneral = nullptr;
  QGroupBox* rgFilterScope = nullptr;
  QGroupBox* gbProtocol = nullptr;
  QComboBox* cmbProtocol = nullptr;
  QSpinBox* udVID = nullptr;
  TEndpointControls Src;
  TEndpointControls Dst;
  TModalCtrlFrame* mcOKCancel = nullptr;

 private:
  QWidget* BuildGeneral();
  void BuildEndpoint(TEndpointControls& c, const char* side, bool destination, const QStringList& groupNames);
  void UpdateEnabling();
  void UpdateAddressVisibility(TEndpointControls& c);
  void UpdatePortPage(TEndpointControls& c, bool focus);
  void AddPort(TEndpointControls& c);
  void LoadEndpoint(TEndpointControls& c, const selection::TEndpointForm& form);
  selection::TEndpointForm ReadEndpoint(const TEndpointControls& c, const selection::TEndpointForm& kept) const;
  QWidget* ControlOf(const selection::TFormProblem& problem) const;

  QButtonGroup* scopes_ = nullptr;
  // Values no control can show (a code or kind read from a profile) stay as they came.
  selection::TFilterForm loaded_;
};

}  // namespace ui
