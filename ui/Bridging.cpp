/*
 * Runs the bridge dialog on its own copies of the adapter items and list. Both combo boxes are
 * filled identically in item order, with each item's Position as user data, and they start on the
 * entries that InitialBridgeChoice finds. On OK, accept checks the current choice with
 * CheckBridgeChoice. On a problem it focuses the offending list, reports the message and keeps the
 * dialog open. Only a good choice is turned into preferences_ through BridgePreferencesOf before
 * the dialog closes.
 */
#include "ui/Bridging.h"

#include <QCheckBox>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include "ui/ModalCtrl.h"

namespace ui {

TfmBridging::TfmBridging(QWidget* owner, std::vector<netinfo::AdapterItem> items, const driverapi::AdapterList& list,
                         const config::TBridgePreferences& stored)
    : QDialog(owner),
      items_(std::move(items)),
      list_(list),
      preferences_(stored),
      report_([this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); }) {
  setObjectName(QStringLiteral("fmBridging"));
  setWindowTitle(tr("Ethernet Bridge"));
  cbEnableBridging = new QCheckBox(tr("Bridge the following adapters and enable packet forwarding"));
  cbEnableBridging->setObjectName(QStringLiteral("cbEnableBridging"));
  cmbAdapterA = new QComboBox;
  cmbAdapterA->setObjectName(QStringLiteral("cmbAdapterA"));
  lbAnd = new QLabel(tr("and"));
  lbAnd->setObjectName(QStringLiteral("lbAnd"));
  cmbAdapterB = new QComboBox;
  cmbAdapterB->setObjectName(QStringLiteral("cmbAdapterB"));
  const QIcon card(QStringLiteral(":/icons/card.svg"));
  for (QComboBox* box : {cmbAdapterA, cmbAdapterB}) {
    // Because the boxes list the items in the same order as items_, a box's currentIndex is
    // exactly the item index that TBridgeChoice and the rule functions expect.
    for (const netinfo::AdapterItem& item : items_) box->addItem(card, QString::fromStdString(item.Text), item.Position);
    box->setMinimumWidth(320);
  }
  const TBridgeChoice initial = InitialBridgeChoice(stored, items_, list_);
  cbEnableBridging->setChecked(initial.Enabled);
  // An index of -1, for a stored name that is no longer listed, leaves the box with nothing
  // selected.
  cmbAdapterA->setCurrentIndex(initial.ItemA);
  cmbAdapterB->setCurrentIndex(initial.ItemB);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(8);
  layout->addWidget(cbEnableBridging);
  layout->addWidget(cmbAdapterA);
  layout->addWidget(lbAnd);
  layout->addWidget(cmbAdapterB);
  layout->addSpacing(8);
  mcOKCancel = new TModalCtrlFrame(this);
  layout->addWidget(mcOKCancel, 0, Qt::AlignRight);
  // This must come after every widget is added, because the size hint is taken from the finished
  // layout.
  setFixedSize(sizeHint());
}

TBridgeChoice TfmBridging::Choice() const {
  // An empty box reports -1, which the rule functions treat as an unchosen side.
  return {cbEnableBridging->isChecked(), cmbAdapterA->currentIndex(), cmbAdapterB->currentIndex()};
}

void TfmBridging::accept() {
  const TBridgeChoice choice = Choice();
  if (const std::optional<TBridgeProblem> problem = CheckBridgeChoice(choice, items_, list_)) {
    (problem->Side == 0 ? cmbAdapterA : cmbAdapterB)->setFocus();
    // If an empty reporter was set, a refusal is silent, but the dialog still stays open.
    if (report_) report_(QString::fromStdString(problem->Message));
    return;
  }
  // preferences_ changes only here, so a cancelled or refused dialog leaves the stored setting
  // untouched.
  preferences_ = BridgePreferencesOf(choice, items_, list_);
  QDialog::accept();
}

}  // namespace ui
