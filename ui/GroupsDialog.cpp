/*
 * Two dialogs over a group list held by selection::TGroupsEditor: TfmIPEditor edits one address,
 * and TfmGroups shows the groups in one list and the selected group's addresses in a second list.
 * A change runs the same way each time: an action's handler checks the selection, asks the user
 * through a replaceable function (AskText, EditAddress, ReportError), hands the answer to editor_,
 * and then rebuilds a list with FillGroups or FillAddresses, which reselect a row by index.
 * Renaming is the one exception: it only retitles its row. Both lists are filled in the editor's
 * order, so a row number is the index editor_ takes. UpdateActions runs after every selection
 * change and decides which actions, and so which buttons, are enabled.
 */
#include "ui/GroupsDialog.h"

#include <QAction>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/IPEdit.h"
#include "ui/ModalCtrl.h"

namespace ui {

namespace {

QAction* MakeAction(QObject* owner, const char* name, const QString& caption) {
  auto* action = new QAction(caption, owner);
  // The object name matters: ActionButton derives the button's name from it.
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

// A push button that runs the action and follows its enabled state.
QPushButton* ActionButton(QAction* action) {
  auto* button = new QPushButton(action->text());
  // Drops the two-letter prefix, so "acNewGroup" gives "btNewGroup". The caption is copied once
  // and does not follow later changes to the action's text.
  button->setObjectName(QStringLiteral("bt") + action->objectName().mid(2));
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  // QAction::changed fires on any change to the action, so the button takes the enabled state
  // again each time UpdateActions runs.
  QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
  return button;
}

QTreeWidget* OneColumnList(const char* name, const QString& column) {
  auto* list = new QTreeWidget;
  list->setObjectName(QString::fromLatin1(name));
  list->setColumnCount(1);
  list->setHeaderLabels({column});
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  // Single selection lets SelectedGroup and SelectedAddress take the first selected item as the
  // only one.
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  return list;
}

}  // namespace

TfmIPEditor::TfmIPEditor(QWidget* owner, const selection::TIPAddr& address) : QDialog(owner) {
  setObjectName(QStringLiteral("fmIPEditor"));
  // The family of the given address decides which of the two edits is built. The other edit
  // pointer stays null, and Address and accept rely on that.
  setWindowTitle(tr("Add an IPv%1 address").arg(address.IsIPv4() ? 4 : 6));
  ReportError = [this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); };
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  QWidget* edit = nullptr;
  if (address.IsIPv4()) {
    edIPv4 = new TIPv4Edit;
    edIPv4->setObjectName(QStringLiteral("edIPv4"));
    // A zero address is not loaded, so a new address starts in the edit as constructed.
    if (address.V4Addr != 0) edIPv4->SetEditAddr(address);
    edit = edIPv4;
  } else {
    edIPv6 = new TIPv6Edit;
    edIPv6->setObjectName(QStringLiteral("edIPv6"));
    edIPv6->setMinimumWidth(250);
    if (!address.V6Addr.IsZero()) edIPv6->SetEditAddr(address);
    edit = edIPv6;
  }
  layout->addWidget(edit);
  layout->addStretch(1);
  mcOKCancel = new TModalCtrlFrame(this);
  layout->addWidget(mcOKCancel, 0, Qt::AlignRight);
  edit->setFocus();
  // Takes the larger of the layout's hint and 260×90 in each dimension, then fixes the size.
  setFixedSize(sizeHint().expandedTo(QSize(260, 90)));
}

// Reads whichever edit the constructor created.
selection::TIPAddr TfmIPEditor::Address() const { return edIPv4 ? edIPv4->EditAddr() : edIPv6->EditAddr(); }

void TfmIPEditor::accept() {
  // CheckEditedAddress returns a message when the edit is empty. In that case the dialog stays
  // open, so exec() reports Accepted only for an edit that passed the check.
  if (const auto problem = selection::CheckEditedAddress(edIPv4 ? edIPv4->IsEmpty() : edIPv6->IsEmpty())) {
    ReportError(tr(problem->c_str()));
    return;
  }
  QDialog::accept();
}

// editor_ holds its own copy of the list together with the two group ids, which RenumberedGroupId
// later maps to their new positions.
TfmGroups::TfmGroups(QWidget* owner, const selection::TGroupList& groups, std::int32_t sourceGroupId,
                     std::int32_t destinationGroupId)
    : QDialog(owner), editor_(groups, sourceGroupId, destinationGroupId) {
  setObjectName(QStringLiteral("fmGroups"));
  setWindowTitle(tr("Groups"));
  ReportError = [this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); };
  // Returns nullopt only on Cancel. An accepted empty answer still reaches the editor, which
  // decides whether to take it.
  AskText = [this](const QString& caption, const QString& prompt, const QString& text) -> std::optional<QString> {
    bool ok = false;
    const QString answer = QInputDialog::getText(this, caption, prompt, QLineEdit::Normal, text, &ok);
    if (!ok) return std::nullopt;
    return answer;
  };
  // The address dialog is modal and lives on the stack for one edit. It yields nullopt unless OK
  // passed the emptiness check.
  EditAddress = [this](const selection::TIPAddr& address) -> std::optional<selection::TIPAddr> {
    TfmIPEditor editor(this, address);
    if (editor.exec() != QDialog::Accepted) return std::nullopt;
    return editor.Address();
  };

  acNewGroup = MakeAction(this, "acNewGroup", tr("New..."));
  acDelGroup = MakeAction(this, "acDelGroup", tr("Delete"));
  acEditGroup = MakeAction(this, "acEditGroup", tr("Edit Group"));
  acNewIPv4 = MakeAction(this, "acNewIPv4", tr("Add IPv4"));
  acNewIPv6 = MakeAction(this, "acNewIPv6", tr("Add IPv6"));
  acDelAddress = MakeAction(this, "acDelAddress", tr("Delete"));
  acEditAddress = MakeAction(this, "acEditAddress", tr("Edit Address"));
  connect(acNewGroup, &QAction::triggered, this, &TfmGroups::NewGroup);
  connect(acDelGroup, &QAction::triggered, this, &TfmGroups::DeleteGroup);
  connect(acEditGroup, &QAction::triggered, this, &TfmGroups::EditGroup);
  // false asks for an IPv4 address and true for an IPv6 one.
  connect(acNewIPv4, &QAction::triggered, this, [this] { NewAddress(false); });
  connect(acNewIPv6, &QAction::triggered, this, [this] { NewAddress(true); });
  connect(acDelAddress, &QAction::triggered, this, &TfmGroups::DeleteAddress);
  connect(acEditAddress, &QAction::triggered, this, &TfmGroups::EditAddressAt);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  gbGroups = new QGroupBox(tr("Groups"));
  gbGroups->setObjectName(QStringLiteral("gbGroups"));
  auto* left = new QVBoxLayout(gbGroups);
  lvGroups = OneColumnList("lvGroups", tr("Name"));
  left->addWidget(lvGroups, 1);
  auto* groupButtons = new QHBoxLayout;
  groupButtons->addWidget(ActionButton(acNewGroup));
  groupButtons->addWidget(ActionButton(acDelGroup));
  groupButtons->addStretch(1);
  left->addLayout(groupButtons);
  layout->addWidget(gbGroups, 1);

  gbAddresses = new QGroupBox(tr("IP addresses"));
  gbAddresses->setObjectName(QStringLiteral("gbAddresses"));
  auto* right = new QVBoxLayout(gbAddresses);
  lvAddresses = OneColumnList("lvAddresses", tr("IP address"));
  right->addWidget(lvAddresses, 1);
  auto* addressButtons = new QHBoxLayout;
  addressButtons->addWidget(ActionButton(acNewIPv4));
  addressButtons->addWidget(ActionButton(acNewIPv6));
  addressButtons->addWidget(ActionButton(acDelAddress));
  addressButtons->addStretch(1);
  right->addLayout(addressButtons);
  layout->addWidget(gbAddresses, 1);

  // A new current group means a new address list, and it starts with nothing selected.
  connect(lvGroups, &QTreeWidget::currentItemChanged, this, [this] {
    FillAddresses(-1);
    UpdateActions();
  });
  connect(lvGroups, &QTreeWidget::itemSelectionChanged, this, &TfmGroups::UpdateActions);
  connect(lvAddresses, &QTreeWidget::itemSelectionChanged, this, &TfmGroups::UpdateActions);
  // Double-click runs the same edit actions as the menu, and each handler rechecks the selection
  // itself.
  connect(lvGroups, &QTreeWidget::itemDoubleClicked, acEditGroup, &QAction::trigger);
  connect(lvAddresses, &QTreeWidget::itemDoubleClicked, acEditAddress, &QAction::trigger);

  // Starts with no group selected, so only New is enabled.
  FillGroups(-1);
  resize(560, 340);
}

int TfmGroups::SelectedGroup() const {
  const QList<QTreeWidgetItem*> selected = lvGroups->selectedItems();
  // Counts only selected rows, not the current item, so a current but unselected row reads as -1.
  return selected.isEmpty() ? -1 : lvGroups->indexOfTopLevelItem(selected.constFirst());
}

int TfmGroups::SelectedAddress() const {
  const QList<QTreeWidgetItem*> selected = lvAddresses->selectedItems();
  return selected.isEmpty() ? -1 : lvAddresses->indexOfTopLevelItem(selected.constFirst());
}

void TfmGroups::SelectGroup(int index) {
  // topLevelItem returns null for -1 or any index past the end, and that clears the selection.
  if (QTreeWidgetItem* item = lvGroups->topLevelItem(index)) {
    // setCurrentItem emits currentItemChanged unless the list's signals are blocked. That refills
    // the addresses through the connection made in the constructor.
    lvGroups->setCurrentItem(item);
    item->setSelected(true);
  } else {
    lvGroups->clearSelection();
    lvGroups->setCurrentItem(nullptr);
    // This refill covers the case where FillGroups has blocked the signal above.
    FillAddresses(-1);
  }
  UpdateActions();
}

void TfmGroups::SelectAddress(int index) {
  if (QTreeWidgetItem* item = lvAddresses->topLevelItem(index)) {
    lvAddresses->setCurrentItem(item);
    item->setSelected(true);
  } else {
    // Only the selection is cleared; the current item stays.
    lvAddresses->clearSelection();
  }
  UpdateActions();
}

void TfmGroups::UpdateActions() {
  const bool group = SelectedGroup() >= 0;
  // The address actions need both a selected group and a selected address.
  const bool address = group && SelectedAddress() >= 0;
  acNewGroup->setEnabled(true);
  acDelGroup->setEnabled(group);
  acEditGroup->setEnabled(group);
  acNewIPv4->setEnabled(group);
  acNewIPv6->setEnabled(group);
  acDelAddress->setEnabled(address);
  acEditAddress->setEnabled(address);
}

void TfmGroups::FillGroups(int select) {
  // Keeps clear() and SelectGroup from emitting selection signals while the list is half built.
  // The blocker lasts to the end of the method.
  const QSignalBlocker blocker(lvGroups);
  lvGroups->clear();
  const selection::TGroupList& groups = editor_.Groups();
  for (int i = 0; i < groups.Count(); ++i)
    lvGroups->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromStdString(groups.Name(i))}));
  SelectGroup(select);
  // Refilled here because the blocked currentItemChanged did not do it.
  FillAddresses(-1);
}

void TfmGroups::FillAddresses(int select) {
  // Blocked for the same reason, which is also why UpdateActions is called at the end.
  const QSignalBlocker blocker(lvAddresses);
  lvAddresses->clear();
  const int group = SelectedGroup();
  if (group >= 0) {
    for (const selection::TIPAddr& address : editor_.Groups().Addresses(group))
      lvAddresses->addTopLevelItem(new QTreeWidgetItem(QStringList{QString::fromStdString(selection::IPAddrToText(address))}));
  }
  // An out-of-range index, -1 included, leaves no address selected.
  if (QTreeWidgetItem* item = lvAddresses->topLevelItem(select)) {
    lvAddresses->setCurrentItem(item);
    item->setSelected(true);
  }
  UpdateActions();
}

void TfmGroups::NewGroup() {
  const std::optional<QString> name = AskText(tr("New Group"), tr("Group Name"), QString());
  if (!name) return;
  // AddGroup answers with the new group's index, or a negative value when it refuses. A refusal
  // leaves the lists unchanged and shows no message here.
  const int added = editor_.AddGroup(name->toStdString());
  if (added >= 0) FillGroups(added);
}

void TfmGroups::EditGroup() {
  const int group = SelectedGroup();
  if (group < 0) return;
  const std::optional<QString> name =
      AskText(tr("Edit Group"), tr("Group Name"), QString::fromStdString(editor_.Groups().Name(group)));
  // Only the row's text is changed, so both selections survive. A refused rename leaves the old
  // text.
  if (name && editor_.RenameGroup(group, name->toStdString())) lvGroups->topLevelItem(group)->setText(0, *name);
}

void TfmGroups::DeleteGroup() {
  const int group = SelectedGroup();
  if (group < 0) return;
  // A returned reason means the editor kept the group, and the reason is shown translated.
  if (const auto refused = editor_.DeleteGroup(group)) {
    ReportError(tr(refused->c_str()));
    return;
  }
  // Selects the row that took the deleted one's place, or the new last row. Deleting row 2 of 3
  // selects min(2, 1) = 1. Deleting the only group selects min(0, -1) = -1, which is none.
  FillGroups(std::min(group, editor_.Groups().Count() - 1));
}

void TfmGroups::NewAddress(bool v6) {
  const int group = SelectedGroup();
  if (group < 0) return;
  // The family of this initial value decides which edit the address dialog shows.
  const selection::TIPAddr initial = v6 ? selection::TIPAddr::Create(selection::TIn6_addr{}) : selection::TIPAddr{};
  if (const auto address = EditAddress(initial)) {
    editor_.AddAddress(group, *address);
    // Selects the last row after the add.
    FillAddresses(static_cast<int>(editor_.Groups().Addresses(group).Count()) - 1);
  }
}

void TfmGroups::EditAddressAt() {
  const int group = SelectedGroup();
  const int index = SelectedAddress();
  if (group < 0 || index < 0) return;
  // The stored address is given as the starting value, so the dialog opens with its text and
  // family.
  if (const auto address = EditAddress(editor_.Groups().Addresses(group)[static_cast<std::size_t>(index)])) {
    editor_.ReplaceAddress(group, index, *address);
    FillAddresses(index);
  }
}

void TfmGroups::DeleteAddress() {
  const int group = SelectedGroup();
  const int index = SelectedAddress();
  if (group < 0 || index < 0) return;
  editor_.DeleteAddress(group, index);
  // Deleting index 4 of 5 selects min(4, 3) = 3. Deleting the only address gives -1, which selects
  // nothing.
  FillAddresses(std::min(index, static_cast<int>(editor_.Groups().Addresses(group).Count()) - 1));
}

}  // namespace ui
