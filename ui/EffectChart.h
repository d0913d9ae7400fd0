#pragma once

#include <functional>

#include <QImage>
#include <QWidget>

#include "engine/EffectRing.h"

namespace ui {

// What the emulation did to the latest packets, one pixel column each, newest at the right: the
// latency as a bar against the largest one shown, and a mark for each loss, duplicate, reordering
// and corruption.
class TEffectChart : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRows = 5;

  explicit TEffectChart(QWidget* parent = nullptr);

  // Where the records come from (newest first) and how the ring is emptied.
  void SetSource(std::function<int(engine::TEffectRing::Snapshot&)> take, std::function<void()> reset);
  // Zeroes the snapshot, empties the ring and repaints.
  void ResetEffects();
  // Takes a snapshot and paints the whole control into the returned image.
  QImage Render();
  // A row's rectangle in the last rendered picture (after its 2-pixel trim).
  QRect RowRect(int row) const { return rows_[row]; }

  static QString Caption(int row);
  static QColor RowColor(int row);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<int(engine::TEffectRing::Snapshot&)> take_;
  std::function<void()> reset_;
  engine::TEffectRing::Snapshot snapshot_{};
  QRect rows_[kRows];
};

}  // namespace ui
