/*
 * Handles online version checks. TfmUpdateFound is the dialog that announces a newer version, and
 * TOnlineUpdate starts the checks and acts on their outcomes. CheckNow gives each check an id,
 * starts an update::TOnlineThread and keeps it in threads_. The thread's end callback queues
 * HandleResult onto this object's thread, which matches the id, removes the thread, records the
 * day and shows a message or the update dialog. A silent check shows nothing except a new version.
 * Shutdown stops and joins every thread and turns away later checks.
 */
#include "ui/OnlineUpdate.h"

#include <algorithm>

#include <QDate>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace ui {

namespace {

// The title of every message box here, also inserted into the dialog's headline.
const char* const kTitle = "Tessaro Linkwarp";

// A label that shows what it is given as it stands: a version text comes from the network.
QLabel* PlainLabel(const QString& text, const char* name) {
  auto* label = new QLabel(text);
  label->setObjectName(QString::fromLatin1(name));
  // Plain text, so markup inside a remote version string is shown literally instead of being
  // rendered.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

TfmUpdateFound::TfmUpdateFound(QWidget* owner, const QString& remoteVersion, const QString& localVersion)
    : QDialog(owner) {
  setObjectName(QStringLiteral("fmUpdateFound"));
  setWindowTitle(tr("Update Found"));
  const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
  // Sizes are scaled from 96 logical dpi: at 144 dpi the scale is 1.5, giving a 15 px margin and a
  // 72 px icon. Without a screen they stay unscaled.
  const double scale = screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
  const int margin = static_cast<int>(10 * scale);

  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("pnText"));
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("imIcon"));
  const int side = static_cast<int>(48 * scale);
  icon->setPixmap(QIcon(QStringLiteral(":/icons/logo.svg")).pixmap(QSize(side, side)));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  icon->setContentsMargins(margin, margin, margin, margin);
  lbText = PlainLabel(tr("New version of %1 is available!").arg(QLatin1String(kTitle)), "lbText");
  QFont bold = lbText->font();
  bold.setBold(true);
  lbText->setFont(bold);
  lbText->setWordWrap(true);
  lbText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Level with the icon's top edge.
  lbText->setContentsMargins(0, margin, 0, 0);
  row->addWidget(icon);
  row->addWidget(lbText, 1);

  lbRemote = PlainLabel(tr("New version") + QStringLiteral(": ") + remoteVersion, "lbRemote");
  lbLocal = PlainLabel(tr("Your version") + QStringLiteral(": ") + localVersion, "lbLocal");
  // The version lines can be selected so the user can copy them.
  for (QLabel* label : {lbRemote, lbLocal}) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  btGetUpdate = new QPushButton(tr("Download Now"));
  btGetUpdate->setObjectName(QStringLiteral("btGetUpdate"));
  btGetUpdate->setFixedHeight(static_cast<int>(40 * scale));
  btGetUpdate->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(margin / 2);
  layout->addWidget(panel, 1);
  layout->addWidget(lbRemote);
  layout->addWidget(lbLocal);
  layout->addSpacing(margin / 2);
  layout->addWidget(btGetUpdate);
  // The dialog is 300×220 at 96 dpi, scaled like the other sizes.
  setFixedSize(static_cast<int>(300 * scale), static_cast<int>(220 * scale));
  // Centred on the screen's available area, not on the owner.
  if (screen) move(screen->availableGeometry().center() - rect().center());
}

TOnlineUpdate::TOnlineUpdate(QWidget* window, QString versionUrl, QString downloadUrl, QString localVersion,
                             update::THttpGet get)
    : QObject(window),
      window_(window),
      versionUrl_(std::move(versionUrl)),
      downloadUrl_(std::move(downloadUrl)),
      localVersion_(std::move(localVersion)),
      get_(std::move(get)),
      open_([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}

TOnlineUpdate::~TOnlineUpdate() { Shutdown(); }

void TOnlineUpdate::Shutdown() {
  // Set first, so a later CheckNow or an already queued HandleResult does nothing.
  shutDown_ = true;
  // Every thread is told to terminate before clear destroys any of them.
  for (TRunning& running : threads_) running.Thread->Terminate();
  threads_.clear();  // each destructor joins
}

void TOnlineUpdate::CheckNow(bool silent) {
  if (shutDown_) return;
  // Ids start at 1 and only grow, so a result is matched to its own thread even after other checks
  // were added or removed.
  const int id = ++nextId_;
  // Runs on the check's thread. The destructor joins every thread before the QObject goes, so the
  // post always finds this object; Qt drops it if the object is deleted before delivery.
  auto onEnd = [this, id](const update::TCheckOutcome& outcome) {
    QMetaObject::invokeMethod(this, [this, id, outcome] { HandleResult(id, outcome); }, Qt::QueuedConnection);
  };
  auto thread = std::make_unique<update::TOnlineThread>(versionUrl_.toStdString(), localVersion_.toStdString(), silent,
                                                        std::move(onEnd), get_);
  // A reference is kept because thread is moved into threads_; the entry is stored before Start,
  // so HandleResult can always find the id.
  update::TOnlineThread& started = *thread;
  threads_.push_back({id, std::move(thread)});
  started.Start();
}

void TOnlineUpdate::HandleResult(int id, const update::TCheckOutcome& outcome) {
  const auto found = std::find_if(threads_.begin(), threads_.end(), [id](const TRunning& r) { return r.Id == id; });
  // A result is ignored if its id is no longer listed or the object has been shut down.
  if (found == threads_.end() || shutDown_) return;
  // Silent is read before erase destroys the thread that holds it.
  const bool silent = found->Thread->Silent();
  // The thread has nothing left to do but return: joining it here is immediate.
  threads_.erase(found);
  // lastCheck_ records the Julian day of the last handled check, whatever its outcome.
  lastCheck_ = QDate::currentDate().toJulianDay();
  const QString title = QString::fromLatin1(kTitle);
  // The message boxes and the update dialog run nested event loops, during which this object may
  // be deleted; checkHandled is emitted only if it still exists.
  QPointer<TOnlineUpdate> self(this);
  switch (outcome.Result) {
    case update::crSameVersion:
      if (!silent)
        QMessageBox::information(window_, title,
                                 tr("No new version is available at this time. You are using the latest version."));
      break;
    case update::crNewVersion:
      // Shown even for a silent check.
      ShowUpdateFound(outcome);
      break;
    case update::crLocalUnreadable:
      if (!silent) QMessageBox::critical(window_, title, tr("Unable to read local version information"));
      break;
    case update::crRemoteUnreadable:
      if (!silent) QMessageBox::critical(window_, title, tr("Unable to read remote version information"));
      break;
    // Any other result gets the generic error box.
    default:
      if (!silent) QMessageBox::critical(window_, title, tr("Unexpected exception occured"));
      break;
  }
  if (self) emit checkHandled(outcome.Result);
}

void TOnlineUpdate::ShowUpdateFound(const update::TCheckOutcome& outcome) {
  TfmUpdateFound dialog(window_, QString::fromStdString(outcome.RemoteVersion),
                        QString::fromStdString(outcome.LocalVersion));
  // The slot's context is the stack dialog, so the connection ends with it; the slot can only run
  // during exec.
  connect(dialog.btGetUpdate, &QPushButton::clicked, &dialog, [this, &dialog] {
    const QUrl url(downloadUrl_);
    if (!open_(url))
      QMessageBox::critical(&dialog, QString::fromLatin1(kTitle), tr("%1 could not be opened").arg(url.toString()));
    // The dialog closes whether or not the download page could be opened.
    dialog.accept();
  });
  dialog.exec();
}

}  // namespace ui
