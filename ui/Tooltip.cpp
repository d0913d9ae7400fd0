/*
 * Builds a small borderless notice window with a bold title and a message, sized to its text. It
 * is placed each time it is shown and closed by a click or by its own one-second timer after five
 * ticks. PanelEdge and TooltipPosition are pure geometry, so the placement can be worked out
 * without a window. showEvent feeds them the owner's screen, or the primary screen when there is
 * no owner.
 */
#include "ui/Tooltip.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace ui {

namespace {

constexpr int kTitleMargin = 8;
constexpr int kTextInset = 10;

}  // namespace

TPanelEdge PanelEdge(const QRect& screen, const QRect& available) {
  // Edges are tried top, left, bottom, right, so with panels on two edges the first in that order
  // wins. A 0,0 1920x1080 screen with available area 0,32 1920x1048 gives Top.
  if (available.top() > screen.top()) return TPanelEdge::Top;
  if (available.left() > screen.left()) return TPanelEdge::Left;
  if (available.bottom() < screen.bottom()) return TPanelEdge::Bottom;
  if (available.right() < screen.right()) return TPanelEdge::Right;
  return TPanelEdge::None;
}

QPoint TooltipPosition(const QRect& screen, const QRect& available, const QSize& size, bool trayAvailable) {
  const TPanelEdge edge = trayAvailable ? PanelEdge(screen, available) : TPanelEdge::None;
  // The notification area sits at the panel's far end: the right of a horizontal panel, the bottom
  // of a vertical one.
  switch (edge) {
    // QRect's right() is left + width - 1, hence the + 1. With available right 1919 and width 246,
    // the window starts at x 1674 and ends on the last pixel.
    case TPanelEdge::Top: return {available.right() + 1 - size.width(), available.top()};
    case TPanelEdge::Bottom: return {available.right() + 1 - size.width(), available.bottom() + 1 - size.height()};
    case TPanelEdge::Left: return {available.left(), available.bottom() + 1 - size.height()};
    case TPanelEdge::Right: return {available.right() + 1 - size.width(), available.bottom() + 1 - size.height()};
    case TPanelEdge::None: break;
  }
  // This is the centre of the available area: 1920x1048 at y 32 and a 246x55 window give 837, 528.
  return {available.left() + (available.width() - size.width()) / 2,
          available.top() + (available.height() - size.height()) / 2};
}

TfmTooltip::TfmTooltip(const QString& title, const QString& message, QWidget* owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), msg_(message) {
  setObjectName(QStringLiteral("fmTooltip"));
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setBackgroundRole(QPalette::ToolTipBase);
  setForegroundRole(QPalette::ToolTipText);
  setAutoFillBackground(true);
  lbTitle = new QLabel(title, this);
  lbTitle->setObjectName(QStringLiteral("lbTitle"));
  lbTitle->setForegroundRole(QPalette::ToolTipText);
  QFont bold = lbTitle->font();
  bold.setBold(true);
  lbTitle->setFont(bold);
  // A click on the title closes the window like one anywhere else.
  lbTitle->setAttribute(Qt::WA_TransparentForMouseEvents);

  const int titleWidth = lbTitle->sizeHint().width() + 2 * kTitleMargin;
  const int titleHeight = lbTitle->sizeHint().height() + 2 * kTitleMargin;
  // The message is measured with the widget's own font in a 2000x2000 box with no wrap flag, so it
  // breaks only at its own line breaks.
  const QRect text = fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignTop, msg_);
  resize(std::max({246, titleWidth, text.width() + 2 * kTextInset}),
         std::max(55, titleHeight + text.height() + kTextInset));
  lbTitle->setGeometry(kTitleMargin, kTitleMargin, width() - 2 * kTitleMargin, lbTitle->sizeHint().height());

  tmClose = new QTimer(this);
  tmClose->setInterval(1000);
  connect(tmClose, &QTimer::timeout, this, &TfmTooltip::Tick);
  tmClose->start();
}

void TfmTooltip::Tick() {
  // With WA_DeleteOnClose set, this close also deletes the window.
  if (++count_ >= kCloseTicks) close();
}

QRect TfmTooltip::MessageRect() const {
  const int top = lbTitle->geometry().bottom() + 1 + kTitleMargin / 2;
  return QRect(kTextInset, top, width() - 2 * kTextInset, height() - top);
}

void TfmTooltip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::ToolTipText));
  painter.drawText(MessageRect(), Qt::AlignLeft | Qt::AlignTop, msg_);
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
}

void TfmTooltip::mousePressEvent(QMouseEvent*) { close(); }

void TfmTooltip::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  move(TooltipPosition(screen->geometry(), screen->availableGeometry(), size(),
                       QSystemTrayIcon::isSystemTrayAvailable()));
}

}  // namespace ui
