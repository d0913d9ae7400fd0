/*
 * Shows the About dialog: a fixed-size window with the logo, the product name, a version line
 * built from the build's version macros, two clickable link labels and a short notice, closed by
 * OK. The link labels are plain QLabels that carry their target in a "url" property. The dialog
 * filters their mouse releases and passes that URL to OpenLink. OpenLink calls the replaceable
 * opener and, only when it returns false, the replaceable reporter, so both setters must be called
 * before a link is clicked to take effect.
 */
#include "ui/About.h"

#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace ui {

const char* const TfmAbout::kHome = "https://linkwarp.tessaro.example";

QString VersionText() {
  // The word size comes from the pointer size, so 8-byte pointers give "64-bit" and anything else
  // "32-bit"; version 1.2.3 on a 64-bit build reads "Version 1.2.3 64-bit".
  return QStringLiteral("Version %1.%2.%3 %4")
      .arg(LINKWARP_VERSION_MAJOR)
      .arg(LINKWARP_VERSION_MINOR)
      .arg(LINKWARP_VERSION_PATCH)
      .arg(sizeof(void*) == 8 ? QStringLiteral("64-bit") : QStringLiteral("32-bit"));
}

QString ProductVersion() {
  const QString version = QStringLiteral("%1.%2").arg(LINKWARP_VERSION_MAJOR).arg(LINKWARP_VERSION_MINOR);
  // A zero patch is left out, so 2.5.0 gives "2.5" while 2.5.1 gives "2.5.1".
  return LINKWARP_VERSION_PATCH != 0 ? version + QStringLiteral(".%1").arg(LINKWARP_VERSION_PATCH) : version;
}

namespace {

// Only styles the label as a link and records its target; the label opens nothing itself, and
// clicks work only once the dialog installs itself as the label's event filter.
QLabel* Link(const QString& caption, const char* name, const QUrl& url, QWidget* owner) {
  auto* label = new QLabel(caption, owner);
  label->setObjectName(QString::fromLatin1(name));
  QFont font = label->font();
  font.setUnderline(true);
  label->setFont(font);
  QPalette colours = label->palette();
  // Navy, as links were; on a dark desktop that would not be legible, so the palette's link colour.
  const bool dark = colours.color(QPalette::Window).lightness() < 128;
  colours.setColor(QPalette::WindowText, dark ? colours.color(QPalette::Link) : QColor(0x00, 0x00, 0x80));
  label->setPalette(colours);
  label->setCursor(Qt::PointingHandCursor);
  label->setProperty("url", url);
  // The labels are placed with move() rather than a layout, so without this they would keep their
  // default size and could clip the caption.
  label->adjustSize();
  return label;
}

}  // namespace

// The default opener returns whatever the desktop services report. The default reporter captures
// this, so its error box is parented to the dialog.
TfmAbout::TfmAbout(QWidget* owner)
    : QDialog(owner),
      open_([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      report_([this](const QString& message) { QMessageBox::critical(this, tr("Linkwarp"), message); }) {
  const QString product = QStringLiteral("Tessaro Linkwarp");
  setObjectName(QStringLiteral("fmAbout"));
  setWindowTitle(tr("About %1").arg(product));
  // The design's client area and its 5-pixel border.
  setFixedSize(353 + 10, 283 + 10);

  viLogo = new QLabel(this);
  viLogo->setObjectName(QStringLiteral("viLogo"));
  viLogo->setGeometry(10, 11, 58, 52);
  // The SVG is rendered at 52x52 and centred in a 58x52 area, leaving a 3-pixel margin on each
  // side.
  viLogo->setPixmap(QIcon(QStringLiteral(":/icons/logo.svg")).pixmap(QSize(52, 52)));
  viLogo->setAlignment(Qt::AlignCenter);

  lbProdName = new QLabel(product, this);
  lbProdName->setObjectName(QStringLiteral("lbProdName"));
  QFont bold = lbProdName->font();
  bold.setBold(true);
  lbProdName->setFont(bold);
  lbProdName->move(80, 11);
  lbProdName->adjustSize();

  lbVerInfo = new QLabel(VersionText(), this);
  lbVerInfo->setObjectName(QStringLiteral("lbVerInfo"));
  lbVerInfo->move(80, 33);
  lbVerInfo->adjustSize();

  const QString home = QString::fromLatin1(kHome);
  // Both targets hang off kHome: the site root gets a trailing slash, and the contact link gets
  // the "/support/" path.
  lbWebSite = Link(tr("Web-site"), "lbWebSite", QUrl(home + QLatin1Char('/')), this);
  lbWebSite->move(267, 77);
  lbContact = Link(tr("Contact us"), "lbContact", QUrl(home + QStringLiteral("/support/")), this);
  lbContact->move(267, 97);
  // Without this filter a click on either link would do nothing; no other widget is filtered.
  for (QLabel* link : {lbWebSite, lbContact}) link->installEventFilter(this);

  lbLawInfo = new QLabel(this);
  lbLawInfo->setObjectName(QStringLiteral("lbLawInfo"));
  lbLawInfo->setWordWrap(true);
  lbLawInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lbLawInfo->setGeometry(14, 146, 236, 129);
  lbLawInfo->setText(tr("Tessaro Linkwarp delays, drops, duplicates, reorders and corrupts the traffic of one "
                        "network interface and limits its speed. Use it only on networks you are allowed to "
                        "test. Provided as is, without warranty of any kind."));

  btOK = new QPushButton(tr("OK"), this);
  btOK->setObjectName(QStringLiteral("btOK"));
  btOK->setGeometry(266, 248, 79, 27);
  btOK->setDefault(true);
  connect(btOK, &QPushButton::clicked, this, &QDialog::accept);
}

// The reporter runs only when the opener returns false, and its message carries the URL as text.
void TfmAbout::OpenLink(const QUrl& url) {
  if (open_(url)) return;
  report_(tr("%1 could not be opened: no program on this system handles such links").arg(url.toString()));
}

bool TfmAbout::eventFilter(QObject* watched, QEvent* event) {
  // Only a button release on one of the two link labels is handled; returning true keeps the label
  // from processing that release further, and every other event goes to the base class.
  if (event->type() == QEvent::MouseButtonRelease && (watched == lbWebSite || watched == lbContact)) {
    OpenLink(watched->property("url").toUrl());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace ui
