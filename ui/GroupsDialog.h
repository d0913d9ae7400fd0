#pragma once

#include <functional>
#include <optional>

#include <QDialog>

#include "selection/GroupsEditor.h"

class QAction;
class QGroupBox;
class QPushButton;
class QTreeWidget;

namespace ui {

class TIPv4Edit;
class TIPv6Edit;
class TModalCtrlFrame;

// One address, IPv4 or IPv6 by the family of the address it is given. OK refuses an empty edit.
class TfmIPEditor : public QDialog {
  Q_OBJECT

 public:
  TfmIPEditor(QWidget* owner, const selection::TIPAddr& address);

  selection::TIPAddr Address() const;
  void accept() override;

  std::function<void(const QString&)> ReportError;
  TIPv4Edit* edIPv4 = nullptr;  // null for an IPv6 address
  TIPv6Edit* edIPv6 = nullptr;  // null for an IPv4 address
  TModalCtrlFrame* mcOKCancel = nullptr;
};

// "Groups": edits its own copy of the group list; there is no OK or Cancel, the owner takes the
// copy back however the dialog closes.
class TfmGroups : public QDialog {
  Q_OBJECT

 public:
  TfmGroups(QWidget* owner, const selection::TGroupList& groups, std::int32_t sourceGroupId,
            std::int32_t destinationGroupId);

  const selection::TGroupList& Groups() const { return editor_.Groups(); }
  // Where each group the dialog was given now stands, for the filter's positions.
  std::int32_t RenumberedGroupId(std::int32_t original) const { return editor_.RenumberedGroupId(original); }
  int SelectedGroup() const;
  int SelectedAddress() const;
  void SelectGroup(int index);
  void SelectAddress(int index);
  void UpdateActions();

  // Seams a test may replace: the error box, the input box and the address dialog.
  std::function<void(const QString&)> ReportError;
  std::function<std::optional<QString>(const QString& caption, const QString& prompt, const QString& text)> AskText;
  std::function<std::optional<selection::TIPAddr>(const selection::TIPAddr& address)> EditAddress;

  QGroupBox* gbGroups = nullptr;
  QTreeWidget* lvGroups = nullptr;
  QGroupBox* gbAddresses = nullptr;
  QTreeWidget* lvAddresses = nullptr;
  QAction* acNewGroup = nullptr;
  QAction* acDelGroup = nullptr;
  QAction* acEditGroup = nullptr;
  QAction* acNewIPv4 = nullptr;
  QAction* acNewIPv6 = nullptr;
  QAction* acDelAddress = nullptr;
  QAction* acEditAddress = nullptr;

 private:
  void FillGroups(int select);
  void FillAddresses(int select);
  void NewGroup();
  void EditGroup();
  void DeleteGroup();
  void NewAddress(bool v6);
  void EditAddressAt();
  void DeleteAddress();

  selection::TGroupsEditor editor_;
};

}  // namespace ui
