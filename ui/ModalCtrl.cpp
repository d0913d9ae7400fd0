/*
 * Lays out the fixed 164×25 OK and Cancel pair and ties the buttons to the owning dialog.
 */
#include "ui/ModalCtrl.h"

#include <QDialog>
#include <QPushButton>

namespace ui {

TModalCtrlFrame::TModalCtrlFrame(QWidget* dialog) : QWidget(dialog) {
  setObjectName(QStringLiteral("mcOKCancel"));
  btOK = new QPushButton(tr("OK"), this);
  btOK->setObjectName(QStringLiteral("btOK"));
  btOK->setDefault(true);
  btOK->setGeometry(0, 0, 75, 25);
  btCancel = new QPushButton(tr("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  btCancel->setGeometry(89, 0, 75, 25);
  setFixedSize(164, 25);
  // Only a QDialog parent gets the buttons wired to accept and reject; any other parent gets
  // buttons that do nothing until connected.
  if (auto* owner = qobject_cast<QDialog*>(dialog)) {
    connect(btOK, &QPushButton::clicked, owner, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, owner, &QDialog::reject);
  }
}

}  // namespace ui
