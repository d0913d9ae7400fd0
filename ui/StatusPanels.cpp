#include "ui/StatusPanels.h"

#include <QPainter>

namespace ui {

namespace {

struct PanelLook {
  const char* Text;
  int Width;
};
constexpr PanelLook kPanels[] = {{"Filter", 56},      {"Speed Limit", 72}, {"Latency", 56},
                                 {"Packet Loss", 64}, {"Duplication", 64}, {"Reordering", 64},
                                 {"Corruption", 64},  {"Port Blocking", 80}, {"Capture", 56}};
constexpr int kPlainWidth = 160;
constexpr int kGap = 2;

}  // namespace

TStatusPanels::TStatusPanels(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("StatusBar"));
  // A face of its own, a size smaller than the window's, so the nine panels fit its width.
  QFont own = font();
  own.setPixelSize(11);
  setFont(own);
}

QString TStatusPanels::Text(Panel panel) { return QString::fromLatin1(kPanels[panel].Text); }

int TStatusPanels::PanelWidth(int panel) const {
  // The design widths suit a narrow face; a wider one must not clip the captions.
  if (panel == kLitPanels) return kPlainWidth;
  return std::max(kPanels[panel].Width, fontMetrics().horizontalAdvance(Text(static_cast<Panel>(panel))) + 6);
}

QRect TStatusPanels::PanelRect(Panel panel) const {
  int left = 0;
  for (int i = 0; i < panel; ++i) left += PanelWidth(i) + kGap;
  return QRect(left, 1, PanelWidth(panel), height() - 2);
}

QSize TStatusPanels::sizeHint() const {
  int width = 0;
  for (int i = 0; i <= kLitPanels; ++i) width += PanelWidth(i) + kGap;
  return QSize(width, fontMetrics().height() + 8);
}

void TStatusPanels::SetLit(const std::array<bool, kLitPanels>& lit) {
  if (lit == lit_) return;
  lit_ = lit;
  update();
}

void TStatusPanels::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colours = palette();
  for (int i = 0; i < kLitPanels; ++i) {
    const QRect rect = PanelRect(static_cast<Panel>(i));
    painter.fillRect(rect, lit_[i] ? QColor(kLitColour) : colours.color(QPalette::Window));
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    // Orange stays light in both palettes, so its caption is always dark.
    painter.setPen(lit_[i] ? QColor(Qt::black) : colours.color(QPalette::WindowText));
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, Text(static_cast<Panel>(i)));
  }
}

}  // namespace ui
