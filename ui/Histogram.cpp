/*
 * Keeps the incoming and outgoing histories as two fixed-length vectors with the newest sample at
 * index 0, and paints them as bars, a poly-line or averaged columns under a grid with value and
 * time labels. Each change of samples or of a property ends in Render, which redraws the chart_
 * and strip_ images through RenderImages and PaintChart and then schedules a repaint. PaintChart
 * fixes the plot rectangle and the value at its top, rounds that up to whole grid steps, then
 * draws the series clipped to the plot, the grid and its labels, the overlaid averages and the
 * offset text, in that order. Byte values are scaled through DecimalEquivalent and labelled back
 * through BinaryEquivalent.
 */
#include "ui/Histogram.h"

#include <cmath>
#include <cstring>

#include <QDateTime>
#include <QEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace ui {

namespace {

// The count of decimal digits minus one, and 0 for 0 as for 1 to 9. For example, 1500 gives 3 and
// 999999 gives 5.
int DigitGroups(std::uint64_t value) { return value == 0 ? 0 : static_cast<int>(std::log10(static_cast<double>(value))); }

// A dotted line as the grid wants it: one pixel in four.
void DotsAcross(QPainter& painter, int left, int right, int y) {
  for (int x = left; x < right; x += 4) painter.drawPoint(x, y);
}
void DotsDown(QPainter& painter, int x, int top, int bottom) {
  for (int y = top; y < bottom; y += 4) painter.drawPoint(x, y);
}

}  // namespace

std::uint64_t DecimalEquivalent(std::uint64_t bytes) {
  // One scaling by 1000/1024 for each group of three digits past the first three, counted once
  // from the input. For example, 2,097,152 has n = 6, so it scales twice: 2,048,000, then
  // 2,000,000.
  for (int n = DigitGroups(bytes); n > 2; n -= 3) bytes = static_cast<std::uint64_t>(std::llround(bytes * 1000.0 / 1024.0));
  return bytes;
}

std::uint64_t BinaryEquivalent(std::uint64_t decimal) {
  // The inverse scaling: 2,000,000 becomes 2,048,000 and then 2,097,152.
  for (int n = DigitGroups(decimal); n > 2; n -= 3)
    decimal = static_cast<std::uint64_t>(std::llround(decimal * 1024.0 / 1000.0));
  return decimal;
}

// Both histories are full-length from the start, so any index below kSampleCount is valid even
// before the first sample.
THistogram::THistogram(QWidget* parent)
    : QWidget(parent), in_(kSampleCount, 0), out_(kSampleCount, 0), stripFont_(font()) {
  // The paint event covers the whole widget with the images, so Qt need not clear the widget
  // first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(60, 40);
}

void THistogram::AddSample(std::uint64_t incoming, std::uint64_t outgoing) {
  if (unit_ == muBits) {
    incoming *= 8;
    outgoing *= 8;
  }
  // Shifts every stored sample one place older, and the oldest falls off the end. memmove is used
  // because source and destination overlap.
  std::memmove(in_.data() + 1, in_.data(), (in_.size() - 1) * sizeof(std::uint64_t));
  std::memmove(out_.data() + 1, out_.data(), (out_.size() - 1) * sizeof(std::uint64_t));
  in_[0] = incoming;
  out_[0] = outgoing;
  // Counts every sample ever added, with no cap at kSampleCount. Columns use it modulo the block
  // size, and Average uses it capped at the block size.
  ++sampleCount_;
  Render();
}

void THistogram::ClearHistory() {
  std::fill(in_.begin(), in_.end(), 0);
  std::fill(out_.begin(), out_.end(), 0);
  sampleCount_ = 0;
  Render();
}

// A larger offset looks further into the past. SetHistoryOffset clamps the offset to
// 0..kOffsetMax.
void THistogram::StepBack(int samples) {
  if (lineType_ != ltNumeric) SetHistoryOffset(historyOffset_ + samples);
}

void THistogram::StepForward(int samples) {
  if (lineType_ != ltNumeric) SetHistoryOffset(historyOffset_ - samples);
}

// Render also refreshes strip_, but only the chart image is returned.
QImage THistogram::RenderGraph() {
  Render();
  return chart_;
}

void THistogram::SetBackImage(const QImage& image) {
  backImage_ = image;
  Render();
}

void THistogram::SetMeasurementUnit(TMeasurementUnit unit) {
  if (unit == unit_) return;
  unit_ = unit;
  ClearHistory();
}

// The label column must fit the widest value that rfAuto writes before each change of unit, which
// is 999, 999999 and 999999999 with their letters, plus 10 pixels. changeEvent repeats this when
// the font changes.
void THistogram::SetScale(int index, const QString& text) {
  scales_[index] = text;
  const QFontMetrics metrics(font());
  int widest = 0;
  for (std::uint64_t value : {999ULL, 999999ULL, 999999999ULL})
    widest = std::max(widest, metrics.horizontalAdvance(LabelText(value)));
  labelWidth_ = 10 + widest;
  Render();
}

QString THistogram::LabelText(std::uint64_t value) const {
  // The unit's base: 1024 for bytes and 1000 for bits. The power is chosen by decimal thresholds
  // in both cases.
  const double base = unit_ == muBytes ? 1024.0 : 1000.0;
  int power = 0;
  switch (rateFormat_) {
    case rfAuto: power = value <= 999 ? 0 : value <= 999999 ? 1 : value <= 999999999 ? 2 : 3; break;
    case rfKilo: power = 1; break;
    case rfMega: power = 2; break;
    case rfGiga: power = 3; break;
  }
  const double number = static_cast<double>(value) / std::pow(base, power);
  const QString& letter = scales_[power];
  QString text;
  // For example, in bytes mode 1,500,000 takes power 2, giving 1,500,000 / 1,048,576 = 1.43. With
  // no fixed decimals that is "1.4 M", because values under 10 keep one decimal. In rfAuto, 500
  // stays "500".
  if (power == 0 && rateFormat_ == rfAuto)
    text = QString::number(value);
  else if (numberOfDecimals_ > 0)
    text = QString::number(number, 'f', numberOfDecimals_);
  else
    text = QString::number(number, 'f', number < 10 ? 1 : 0);
  return letter.isEmpty() ? text : text + QLatin1Char(' ') + letter;
}

int THistogram::StripHeight(int height) const {
  // The numeric type gives the whole height to the strip, so the chart gets none and PaintChart is
  // skipped.
  if (lineType_ == ltNumeric) return height;
  if (!enableAverages_ || overlaid_) return 0;
  // One or two rows of the strip font's "W" height, plus 5 pixels for the frame and margins.
  const int line = QFontMetrics(stripFont_).boundingRect(QLatin1Char('W')).height();
  return (twoRowAverages_ ? 2 * line : line) + 5;
}

QImage THistogram::NewImage(int width, int height) const {
  const qreal ratio = devicePixelRatioF();
  // The size is at least 1×1 logical pixel and is scaled by the device pixel ratio, so the copy in
  // paintEvent is sharp on dense screens.
  QImage image(QSize(std::max(width, 1), std::max(height, 1)) * ratio, QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(backColor_);
  return image;
}

std::uint64_t THistogram::Value(const std::vector<std::uint64_t>& series, int index) const {
  if (!smooth_) return series[static_cast<std::size_t>(index)];
  // Smoothing averages at least two samples, starting at index and going into the past.
  const int count = std::max(maxMeanSamples_, 2);
  std::uint64_t sum = 0;
  for (int i = index; i < index + count && i < kSampleCount; ++i) sum += series[static_cast<std::size_t>(i)];
  // Always divides by the full count, so near the end of the history the missing samples count as
  // 0.
  return sum / static_cast<std::uint64_t>(count);
}

int THistogram::BarHeight(std::uint64_t value, double perPixel, int plotHeight, std::uint64_t top) const {
  if (perPixel <= 0) return 0;
  // Bytes are mapped into the decimal space where the grid steps are round. PaintGrid maps each
  // label back with BinaryEquivalent.
  if (unit_ == muBytes) value = DecimalEquivalent(value);
  double pixels = static_cast<double>(value) / perPixel;
  // The log scale puts log10(1+value) against log10(1+top). With top 999 and value 99, a bar fills
  // 2/3 of the plot.
  if (logarithmic_)
    pixels = value == 0 ? 0 : plotHeight * std::log10(1.0 + value) / std::log10(1.0 + static_cast<double>(top));
  return std::min(static_cast<int>(pixels), plotHeight);
}

void THistogram::Render() {
  RenderImages();
  update();
}

void THistogram::RenderImages() {
  const int width = std::max(this->width(), 1);
  const int height = std::max(this->height(), 1);
  const int strip = StripHeight(height);
  const int chartHeight = height - strip;
  chart_ = NewImage(width, chartHeight);
  if (chartHeight > 0) PaintChart(width, chartHeight);
  if (strip > 0) {
    // The strip overlaps the chart's last row so that the two frames share one line.
    const int stripHeight = chartHeight > 0 ? strip + 1 : strip;
    strip_ = NewImage(width, stripHeight);
    QPainter painter(&strip_);
    PaintAverages(painter, QRect(0, 0, width, stripHeight));
  } else {
    strip_ = QImage();
  }
}

void THistogram::PaintChart(int width, int height) {
  QPainter painter(&chart_);
  const QFontMetrics metrics(font());
  const int text = metrics.height();
  const int label = enableGrid_ ? labelWidth_ : 0;
  // The labels sit at the left when the drawing direction matches the axis side.
  const bool labelsAtLeft = enableGrid_ && leftToRight_ == axisAtStart_;

  TPlot plot;
  plot.Left = labelsAtLeft ? labelWidth_ - 1 : -1;
  plot.Right = enableGrid_ && !labelsAtLeft ? width - labelWidth_ : width;
  plot.Top = -1;
  plot.Bottom = timeStamp_ ? height - static_cast<int>(std::lround(1.2 * text)) : height;
  // The frame is kept before the plot is inset, so it is drawn on the outer edge.
  const TPlot frame = plot;
  if (framedGraph_) {
    ++plot.Left, ++plot.Top, --plot.Right, --plot.Bottom;
  } else {
    // Without a frame, the left and top edges move one pixel outward.
    --plot.Left, --plot.Top;
  }
  // Leaves half a text line at the top for the highest grid label.
  plot.Top += enableGrid_ ? text / 2 : 1;

  // Background and the plot's frame.
  if (!backImage_.isNull()) {
    painter.drawImage(QRect(0, 0, width, height), backImage_);
  } else if (enableGradient_) {
    QLinearGradient gradient(0, 0, 0, height);
    gradient.setColorAt(0, gradColor_);
    gradient.setColorAt(1, backColor_);
    painter.fillRect(QRect(0, 0, width, height), gradient);
  }
  if (framedGraph_) {
    painter.setPen(frameColor_);
    painter.drawRect(QRectF(frame.Left + 0.5, frame.Top + 0.5, frame.Right - frame.Left - 1, frame.Bottom - frame.Top - 1));
  }

  const int step = lineType_ == ltPolyLine ? lineStep_ : 1;
  // The samples the plot can show, counted from the offset and capped at the history's last index.
  // For example, a width of 300, a step of 1 and a label width of 35 give (300+2−35)/1 = 267.
  const int visible = std::min((width + 2 * step - label) / step + historyOffset_, kSampleCount - 1);
  // A non-zero MaxValue fixes the scale. Otherwise the top is the largest in or out value within
  // view.
  std::uint64_t top = maxValue_;
  if (top == 0) {
    for (int i = historyOffset_; i <= visible; ++i) top = std::max({top, Value(in_, i), Value(out_, i)});
  }
  std::uint64_t gridStep = 0;
  int gridCount = 0;
  const int lineSpacing = static_cast<int>(std::lround(1.5 * text));
  const int lines = lineSpacing > 0 ? plot.Height() / lineSpacing : 0;
  if (enableGrid_ && top > 0 && lines > 0) {
    const double perLine = static_cast<double>(top) / lines;
    // Rounds each line's share up to a figure with one significant digit. For example, a top of
    // 12,345 over 5 lines gives 2469, a decade of 1000 and a step of 3000. ceil(12,345/3000) = 5
    // lines, so the top becomes 15,000.
    const double decade = std::pow(10.0, std::ceil(std::log10(perLine) - 1));
    gridStep = static_cast<std::uint64_t>(std::llround(std::ceil(perLine / decade) * decade));
    if (gridStep == 0) gridStep = 1;
    gridCount = static_cast<int>((top + gridStep - 1) / gridStep);
    top = gridStep * static_cast<std::uint64_t>(gridCount);
  }
  // perPixel is 0 when the plot has no height, and BarHeight then draws nothing.
  const double perPixel = plot.Height() > 0 ? static_cast<double>(top) / plot.Height() : 0;

  painter.save();
  // Clipped so that no series spills over the labels or the frame. restore lifts the clip before
  // the grid is drawn.
  painter.setClipRect(QRect(plot.Left, plot.Top, plot.Right - plot.Left, plot.Bottom - plot.Top));
  PaintSeries(painter, plot, perPixel, step);
  painter.restore();
  if (enableGrid_) PaintGrid(painter, plot, width, height, step, gridStep, gridCount);
  // Overlaid averages sit inside the plot's top edge, one text line plus 5 pixels high.
  if (overlaid_ && enableAverages_) PaintAverages(painter, QRect(plot.Left, plot.Top, plot.Right - plot.Left, text + 5));
  PaintOffset(painter, width, height);
}

void THistogram::PaintSeries(QPainter& painter, const TPlot& plot, double perPixel, int step) {
  const int plotHeight = plot.Height();
  // The top of the rounded scale, which the log scale measures against.
  const std::uint64_t top = static_cast<std::uint64_t>(perPixel * plotHeight);
  // Drawing runs from the newest sample at the right; LeftToRight mirrors the columns.
  const auto column = [&](int x) { return leftToRight_ ? plot.Left + plot.Right - 1 - x : x; };
  const auto bar = [&](int x, std::uint64_t value, const QColor& colour) {
    const int pixels = BarHeight(value, perPixel, plotHeight, top);
    if (pixels > 0) painter.fillRect(column(x), plot.Bottom - pixels, 1, pixels, colour);
  };
  // Partial alpha lets an overlapping series show through.
  const int alpha = useAlpha_ ? 160 : 255;
  const auto tinted = [alpha](QColor colour) {
    colour.setAlpha(alpha);
    return colour;
  };

  if (lineType_ == ltColumns) {
    const int block = std::max(maxMeanSamples_, 1);
    // Aligns the blocks to absolute sample numbers, so they do not shift as samples arrive. The
    // newest sampleCount_ % block samples, not yet a full block, are left out. For example, with a
    // block of 5 and 12 samples, two are skipped.
    const int first = historyOffset_ + static_cast<int>(sampleCount_ % static_cast<std::uint32_t>(block));
    for (int j = 0, x = plot.Right - 1; x >= plot.Left; ++j, --x) {
      // Every other column of a block is drawn with the same block average.
      if (j % block == 0) continue;  // the gap between two blocks
      const int start = first + block * (j / block);
      // Stops before a block would read past the oldest stored sample.
      if (start + block > kSampleCount) break;
      std::uint64_t sumIn = 0, sumOut = 0;
      for (int i = start; i < start + block; ++i) {
        sumIn += in_[static_cast<std::size_t>(i)];
        sumOut += out_[static_cast<std::size_t>(i)];
      }
      bar(x, sumIn / static_cast<std::uint64_t>(block), tinted(colorIn_));
      bar(x, sumOut / static_cast<std::uint64_t>(block), tinted(colorOut_));
    }
    return;
  }

  // The x of each sample: s pixels apart from the plot's right edge; the one that would pass the
  // left edge is put on it and ends the series.
  std::vector<int> xs;
  // Starts at the newest visible sample, which is the history offset, at the plot's right edge.
  for (int i = historyOffset_, x = plot.Right - 1; i < kSampleCount; ++i, x -= step) {
    if (x < plot.Left) {
      xs.push_back(plot.Left);
      break;
    }
    xs.push_back(x);
  }
  if (lineType_ == ltPolyLine) {
    for (const auto* series : {&in_, &out_}) {
      QPainterPath path;
      for (std::size_t k = 0; k < xs.size(); ++k) {
        const int pixels = BarHeight(Value(*series, historyOffset_ + static_cast<int>(k)), perPixel, plotHeight, top);
        const QPointF point(column(xs[k]) + 0.5, plot.Bottom - pixels - 1 + 0.5);
        if (k == 0)
          path.moveTo(point);
        else
          path.lineTo(point);
      }
      painter.save();
      // Antialiasing is used only for lines wider than one pixel, which keeps thin lines crisp.
      painter.setRenderHint(QPainter::Antialiasing, lineWidth_ > 1);
      painter.setPen(QPen(tinted(series == &in_ ? colorIn_ : colorOut_), lineWidth_));
      painter.drawPath(path);
      painter.restore();
    }
    return;
  }
  // Bars, and the numeric type's chart when it has room for one.
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const int i = historyOffset_ + static_cast<int>(k);
    const std::uint64_t incoming = Value(in_, i);
    const std::uint64_t outgoing = Value(out_, i);
    bar(xs[k], incoming, tinted(colorIn_));
    bar(xs[k], outgoing, tinted(colorOut_));
    // Painted last, the overlap of the two bars takes the shared colour, and only the taller
    // series shows above it.
    bar(xs[k], std::min(incoming, outgoing), tinted(colorBoth_));
  }
}

void THistogram::PaintGrid(QPainter& painter, const TPlot& plot, int width, int height, int step,
                           std::uint64_t gridStep, int gridCount) {
  painter.save();
  const QFontMetrics metrics(font());
  // The labels go on the side of the chart that PaintChart reserved for them.
  const int labelLeft = leftToRight_ == axisAtStart_ ? 0 : width - labelWidth_;
  for (int i = 1; i <= gridCount; ++i) {
    const int y = plot.Top + static_cast<int>(std::lround(static_cast<double>(gridCount - i) * plot.Height() / gridCount));
    painter.setPen(tickColor_);
    DotsAcross(painter, plot.Left, plot.Right, y);
    std::uint64_t value = gridStep * static_cast<std::uint64_t>(i);
    if (unit_ == muBytes) value = BinaryEquivalent(value);
    painter.setPen(textColor_);
    painter.drawText(QRect(labelLeft + 5, y - metrics.height() / 2, labelWidth_ - 5, metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, LabelText(value));
  }

  if (vertTickPeriod_ > 0) {
    const int spacing = step * vertTickPeriod_;
    QFont small = font();
    // QFont keeps a point size unless a pixel size was set, so QFontInfo supplies the pixel size
    // actually in use.
    int size = small.pixelSize() > 0 ? small.pixelSize() : QFontInfo(small).pixelSize();
    const QString sample = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm"));
    // Shrinks the font one pixel at a time until an "hh:mm" sample fits within the tick spacing
    // less 2 pixels, stopping at 4 pixels.
    for (small.setPixelSize(size); size > 4 && QFontMetrics(small).horizontalAdvance(sample) > spacing - 2;) small.setPixelSize(--size);
    painter.setFont(small);
    const int row = static_cast<int>(std::lround(1.2 * metrics.height()));
    // The times come from the current clock minus the offset, counting one second per sample, and
    // each tick moves back by the period.
    QDateTime time = QDateTime::currentDateTime().addSecs(-historyOffset_);
    for (int x = width - spacing - (axisAtStart_ ? labelWidth_ : 0); x > plot.Left; x -= spacing) {
      painter.setPen(tickColor_);
      DotsDown(painter, x, 0, timeStamp_ ? height - row : height);
      if (timeStamp_) {
        painter.setPen(textColor_);
        painter.drawText(QRect(x, height - row, spacing, row), Qt::AlignCenter, time.toString(QStringLiteral("hh:mm")));
      }
      time = time.addSecs(-vertTickPeriod_);
    }
  }
  painter.restore();
}

QString THistogram::OffsetText() const {
  if (historyOffset_ <= 0) return QString();
  // For example, 3725 seconds splits into 1 h, 2 min and 5 s, written "-1 h 2 min 5 s".
  const int hours = historyOffset_ / 3600;
  const int minutes = historyOffset_ / 60 % 60;
  const int seconds = historyOffset_ % 60;
  QString text;
  if (hours > 0)
    text = QStringLiteral("-%1 %2 %3 %4 %5 %6").arg(hours).arg(hourLabel_).arg(minutes).arg(minLabel_).arg(seconds).arg(secLabel_);
  else if (minutes > 0)
    text = QStringLiteral("-%1 %2 %3 %4").arg(minutes).arg(minLabel_).arg(seconds).arg(secLabel_);
  else
    text = QStringLiteral("-%1 %2").arg(seconds).arg(secLabel_);
  return text;
}

std::uint64_t THistogram::Average(const std::vector<std::uint64_t>& series) const {
  const int block = std::max(maxMeanSamples_, 1);
  // Always reads from index 0, so the history offset never changes the averages.
  const int taken = static_cast<int>(std::min<std::uint32_t>(sampleCount_, static_cast<std::uint32_t>(block)));
  std::uint64_t sum = 0;
  for (int i = 0; i < taken; ++i) sum += series[static_cast<std::size_t>(i)];
  // Divides by the full block, so missing samples count as 0. With a block of 10 and four samples
  // of 100, the result is 40. A MaxMeanSamples of 0 gives the newest sample alone.
  return sum / static_cast<std::uint64_t>(block);
}

void THistogram::PaintOffset(QPainter& painter, int width, int height) {
  if (!enableDrawOffset_ || historyOffset_ <= 0) return;
  const QString text = OffsetText();
  painter.save();
  const QRect area(0, 0, width, height);
  // The box behind the text is three pixels wider and one pixel taller on each side, filled with
  // the background so the text reads over bars.
  const QRect box = painter.fontMetrics().boundingRect(area, Qt::AlignCenter | Qt::TextWordWrap, text).adjusted(-3, -1, 3, 1);
  painter.fillRect(box, backColor_);
  painter.setPen(textColor_);
  painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
  painter.restore();
}

void THistogram::PaintAverages(QPainter& painter, QRect area) {
  painter.save();
  // Only the separate strip gets a background and frame. Overlaid text is drawn straight over the
  // chart.
  if (!overlaid_) {
    painter.fillRect(area, backColor_);
    painter.setPen(frameColor_);
    painter.drawRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5));
  }
  area.adjust(2, 2, -2, -2);
  const QString textIn = labelIn_ + QStringLiteral(": ") + LabelText(AverageIn());
  const QString textOut = labelOut_ + QStringLiteral(": ") + LabelText(AverageOut());
  painter.setFont(stripFont_);
  QRect first = area, second = area;
  // Two rows split the area into top and bottom halves, and one row splits it into left and right
  // halves.
  if (twoRowAverages_) {
    first.setBottom(area.top() + area.height() / 2 - 1);
    second.setTop(area.top() + area.height() / 2);
  } else {
    first.setRight(area.left() + area.width() / 2 - 1);
    second.setLeft(area.left() + area.width() / 2);
  }
  painter.setPen(monochromeLabels_ ? textColor_ : colorIn_);
  painter.drawText(first, Qt::AlignCenter, textIn);
  painter.setPen(monochromeLabels_ ? textColor_ : colorOut_);
  painter.drawText(second, Qt::AlignCenter, textOut);
  painter.restore();
}

void THistogram::paintEvent(QPaintEvent*) {
  // Moved to a screen of another density: the pictures are made again at its pixel ratio.
  if (chart_.devicePixelRatio() != devicePixelRatioF() || chart_.deviceIndependentSize().toSize() != QSize(width(), height() - StripHeight(height())))
    RenderImages();
  // Any mismatch in size or pixel ratio was redrawn just above, so the images now match the
  // widget.
  QPainter painter(this);
  painter.drawImage(0, 0, chart_);
  if (!strip_.isNull()) {
    const int chartHeight = height() - StripHeight(height());
    // One row up, so that the strip's top border lies on the chart's last row.
    painter.drawImage(0, chartHeight > 0 ? chartHeight - 1 : 0, strip_);
  }
  if (outerFrame_) {
    painter.setPen(frameColor_);
    painter.drawRect(QRectF(0.5, 0.5, width() - 1, height() - 1));
  }
}

void THistogram::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Render();
}

void THistogram::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Setting the same letter again runs SetScale, which measures the label column with the new font
  // and repaints.
  if (event->type() == QEvent::FontChange) SetKScale(scales_[1]);
}

}  // namespace ui
