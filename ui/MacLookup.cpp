/*
 * Builds the fixed-size lookup dialog, centres it on its owner when shown, and runs the lookup
 * away from the window's thread. Lookup sets busy_, disables the button and hands the typed
 * address and a copy of lookup_ to a pool task. The task posts its answer through the application
 * object to Finished on the main thread, where a QPointer stands in for the dialog in case it was
 * deleted meanwhile. Finished clears busy_, then stores the result and accepts, reports the
 * failure, or drops the answer, and emits lookupFinished in each of these cases.
 */
#include "ui/MacLookup.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QThreadPool>
#include <QTimer>

#include "netinfo/MacLookup.h"
#include "ui/IPEdit.h"

namespace ui {

// An empty lookup falls back to netinfo::LookupMacAddress; the default reporter shows an error box
// parented to this dialog.
TfmMacLookup::TfmMacLookup(QWidget* owner, TLookup lookup)
    : QDialog(owner),
      lookup_(lookup ? std::move(lookup) : TLookup(&netinfo::LookupMacAddress)),
      report_([this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); }) {
  setObjectName(QStringLiteral("fmMacLookup"));
  setWindowTitle(tr("MAC Address Lookup"));
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(238, 122);

  gbAddress = new QGroupBox(tr("Please enter an IP Address"), this);
  gbAddress->setObjectName(QStringLiteral("gbAddress"));
  gbAddress->setGeometry(8, 6, 222, 76);
  imCard = new QLabel(gbAddress);
  imCard->setObjectName(QStringLiteral("imCard"));
  imCard->setPixmap(QIcon(QStringLiteral(":/icons/card.svg")).pixmap(QSize(32, 32)));
  imCard->setGeometry(16, 26, 40, 36);
  imCard->setAlignment(Qt::AlignCenter);
  edIPAddr = new TIPv4Edit(gbAddress);
  edIPAddr->setObjectName(QStringLiteral("edIPAddr"));
  // (70, 35) in the dialog's client area.
  edIPAddr->setGeometry(70 - gbAddress->x(), 35 - gbAddress->y(), 130, 21);

  btLookup = new QPushButton(tr("Lookup"), this);
  btLookup->setObjectName(QStringLiteral("btLookup"));
  btLookup->setDefault(true);
  btLookup->setGeometry(74, 90, 75, 25);
  btCancel = new QPushButton(tr("Cancel"), this);
  btCancel->setObjectName(QStringLiteral("btCancel"));
  btCancel->setGeometry(155, 90, 75, 25);
  // QDialog already answers Escape with reject().
  connect(btLookup, &QPushButton::clicked, this, &TfmMacLookup::Lookup);
  connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfmMacLookup::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (parentWidget() != nullptr) {
    const QRect owner = parentWidget()->window()->frameGeometry();
    // Centres the dialog on the owner's top-level frame; without a parent, the window system's
    // placement stands.
    move(owner.center() - rect().center());
  }
  // After the window system has activated the dialog.
  QTimer::singleShot(0, this, [this] { edIPAddr->Field(0)->setFocus(); });
}

void TfmMacLookup::Lookup() {
  // A second click while a lookup runs does nothing; only Finished clears busy_ again.
  if (busy_) return;
  busy_ = true;
  btLookup->setEnabled(false);
  const selection::TIPAddr address = edIPAddr->EditAddr();
  // The QPointer turns null if the dialog is deleted before the answer arrives, so the posted call
  // is skipped rather than made on a dangling pointer.
  QPointer<TfmMacLookup> self(this);
  // The application waits for the global pool before it goes, so the relay below always has an
  // application object to post to.
  QThreadPool::globalInstance()->start([self, lookup = lookup_, address] {
    std::optional<selection::THWAddr> found;
    try {
      // A thrown std::exception leaves found empty, which Finished treats the same as a failed
      // lookup.
      found = lookup(address);
    } catch (const std::exception&) {
    }
    // Posted to the application object rather than the dialog, which may already be gone; the
    // queued call then runs on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, found] {
          if (self) self->Finished(found);
        },
        Qt::QueuedConnection);
  });
}

void TfmMacLookup::Finished(std::optional<selection::THWAddr> found) {
  busy_ = false;
  btLookup->setEnabled(true);
  // Cancelled while the lookup ran: the answer is no longer wanted.
  if (!isVisible()) {
    emit lookupFinished();
    return;
  }
  if (found) {
    // Stored before accept, so Result() already holds the address when exec returns.
    result_ = *found;
    accept();
  } else if (report_) {
    report_(QString::fromUtf8(netinfo::kMacLookupFailedText.data(),
                              static_cast<qsizetype>(netinfo::kMacLookupFailedText.size())));
  }
  emit lookupFinished();
}

}  // namespace ui
