/*
 * Paints the effect chart through an image on each repaint: a grey-framed dark box, one captioned
 * row per effect, and one pixel column per record, newest at the right edge. Render lays the rows
 * out from the current size, saves their rectangles for RowRect, then pulls a fresh snapshot
 * through take_ and draws it. paintEvent only copies that image to the screen, so every repaint
 * takes a new snapshot. A record's upper 16 bits hold the latency, and its flag bits are tested
 * against kRowFlags.
 */
#include "ui/EffectChart.h"

#include <algorithm>
#include <cmath>

#include <QFontMetrics>
#include <QPainter>

namespace ui {

namespace {

// Row 0 has no flag. The latency row is drawn from each record's upper 16 bits instead.
constexpr std::uint32_t kRowFlags[TEffectChart::kRows] = {0, engine::kEffectLost, engine::kEffectDuplicated,
                                                          engine::kEffectReordered, engine::kEffectCorrupted};
// The index of the oldest record a snapshot can hold.
constexpr int kLast = engine::TEffectRing::kCapacity - 1;

}  // namespace

TEffectChart::TEffectChart(QWidget* parent) : QWidget(parent) {
  // Opaque painting is declared because the image drawn in paintEvent covers every pixel of the
  // widget.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumHeight(60);
}

QString TEffectChart::Caption(int row) {
  static const char* const captions[kRows] = {"Latency", "Loss", "Duplication", "Reordering", "Corruption"};
  return tr(captions[row]);
}

QColor TEffectChart::RowColor(int row) {
  static const QRgb colours[kRows] = {0xCCCCCC, 0xCC0000, 0x33CC00, 0x00CCCC, 0xFF6600};
  return QColor(colours[row]);
}

void TEffectChart::SetSource(std::function<int(engine::TEffectRing::Snapshot&)> take, std::function<void()> reset) {
  take_ = std::move(take);
  reset_ = std::move(reset);
}

void TEffectChart::ResetEffects() {
  snapshot_.fill(0);
  if (reset_) reset_();
  update();
}

QImage TEffectChart::Render() {
  // Clamping to 1 keeps the image valid for a zero-sized widget. The image has device pixels,
  // while drawing uses logical coordinates.
  const int width = std::max(this->width(), 1);
  const int height = std::max(this->height(), 1);
  const qreal ratio = devicePixelRatioF();
  QImage image(QSize(width, height) * ratio, QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  QPainter painter(&image);
  painter.setFont(font());
  painter.setPen(QColor(0x80, 0x80, 0x80));
  painter.setBrush(QColor(0x33, 0x33, 0x33));
  // The half-pixel offset puts the 1-pixel frame on pixel centres, so it stays inside the image.
  painter.drawRect(QRectF(0.5, 0.5, width - 1, height - 1));

  const QFontMetrics metrics(font());
  int captionWidth = 0;
  for (int row = 0; row < kRows; ++row) captionWidth = std::max(captionWidth, metrics.horizontalAdvance(Caption(row)));
  // The rows share the height less a 10-pixel margin at the top and bottom. A height of 60 gives
  // rows of 8 pixels.
  const int rowHeight = (height - 20) / kRows;
  for (int row = 0; row < kRows; ++row) {
    const int top = 10 + rowHeight * row;
    painter.setPen(RowColor(row));
    painter.drawText(QRect(10, top, captionWidth, std::max(rowHeight, metrics.height())), Qt::AlignLeft | Qt::AlignTop,
                     Caption(row));
    // The plot starts 10 pixels past the widest caption and ends 10 pixels from the right edge,
    // trimmed 2 pixels at the top and bottom. The -1 terms are there because a QRect built from
    // two points includes its bottom-right corner.
    rows_[row] = QRect(QPoint(captionWidth + 20, top + 2), QPoint(width - 10 - 1, top + rowHeight - 2 - 1));
  }

  // Zeroing first makes entries the source leaves unfilled read as empty records.
  snapshot_.fill(0);
  if (take_) take_(snapshot_);
  const int shown = std::min(rows_[0].width(), kLast);
  std::uint32_t longest = 0;
  for (int j = 0; j <= shown; ++j) longest = std::max(longest, snapshot_[static_cast<std::size_t>(j)] >> 16);

  for (int row = 0; row < kRows; ++row) {
    const QRect& area = rows_[row];
    painter.fillRect(area, Qt::black);
    if (area.width() <= 0 || area.height() <= 0) continue;
    const int bottom = area.bottom() + 1;
    const int columns = std::min(area.width(), kLast + 1);
    for (int j = 0; j < columns; ++j) {
      const std::uint32_t record = snapshot_[static_cast<std::size_t>(j)];
      const int x = area.right() - j;
      if (row == 0) {
        const std::uint32_t delay = record >> 16;
        if (longest == 0 || delay == 0) continue;
        // The bar height is the delay's share of the longest delay. With an area 20 high, a delay
        // of 50 and a longest of 100, the bar is 10 pixels tall, and the longest delay fills the
        // row.
        const int top = static_cast<int>(std::lround(bottom - area.height() * static_cast<double>(delay) / longest));
        painter.fillRect(x, top, 1, bottom - top, RowColor(row));
      } else if ((record & kRowFlags[row]) != 0) {
        // A flagged record marks the whole height of its row in that row's colour.
        painter.fillRect(x, area.top(), 1, area.height(), RowColor(row));
      }
    }
  }
  return image;
}

void TEffectChart::paintEvent(QPaintEvent*) {
  const QImage picture = Render();
  QPainter painter(this);
  painter.drawImage(0, 0, picture);
}

}  // namespace ui
