/*
 * Builds the dialog that edits one transfer rate's name and rate text, and lets OK close it only
 * after a check. The constructor lays out two labelled line edits above an OK/Cancel frame and
 * points report_ at a critical message box. SetValues fills the boxes and Name and RateText read
 * them back. accept runs both texts through config::CheckRateEdit before closing.
 */
#include "ui/RatesEdit.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "config/RateEditing.h"
#include "ui/ModalCtrl.h"

namespace ui {

TfmRatesEdit::TfmRatesEdit(QWidget* owner, const QString& verb)
    : QDialog(owner), report_([this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); }) {
  setObjectName(QStringLiteral("fmRatesEdit"));
  setWindowTitle(tr("%1 Transfer Rate").arg(verb));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  lbAlias = new QLabel(tr("Name"));
  leAlias = new QLineEdit;
  leAlias->setObjectName(QStringLiteral("leAlias"));
  // The name box holds no more characters than config allows, so an overlong name cannot be typed
  // or set.
  leAlias->setMaxLength(config::kRateNameMaxLength);
  lbAlias->setBuddy(leAlias);
  lbSpeed = new QLabel(tr("Bit/s (e.g. 7000 or 30000:60000 for dual rate)"));
  leSpeed = new QLineEdit;
  leSpeed->setObjectName(QStringLiteral("leSpeed"));
  lbSpeed->setBuddy(leSpeed);
  layout->addWidget(lbAlias);
  layout->addWidget(leAlias);
  layout->addSpacing(6);
  layout->addWidget(lbSpeed);
  layout->addWidget(leSpeed);
  layout->addSpacing(10);
  layout->addStretch(1);
  mcOKCancel = new TModalCtrlFrame(this);
  layout->addWidget(mcOKCancel, 0, Qt::AlignRight);
  setFixedSize(sizeHint().expandedTo(QSize(300, 150)));
}

void TfmRatesEdit::SetValues(const QString& name, const QString& rateText) {
  leAlias->setText(name);
  leSpeed->setText(rateText);
}

QString TfmRatesEdit::Name() const { return leAlias->text(); }
QString TfmRatesEdit::RateText() const { return leSpeed->text(); }

void TfmRatesEdit::accept() {
  // Both texts go to the checker together; Field names the box at fault, and None means both pass.
  const config::TRateEditProblem problem = config::CheckRateEdit(Name().toStdString(), RateText().toStdString());
  if (problem.Field == config::TRateEditProblem::None) {
    QDialog::accept();
    return;
  }
  (problem.Field == config::TRateEditProblem::Name ? leAlias : leSpeed)->setFocus();
  if (report_) report_(QString::fromStdString(problem.Message));
}

}  // namespace ui
