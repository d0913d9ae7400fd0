#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <QWidget>

namespace ui {

enum TMeasurementUnit { muBytes, muBits };
enum TLineType { ltBars, ltPolyLine, ltNumeric, ltColumns };
enum TRateFormat { rfAuto, rfKilo, rfMega, rfGiga };

// The scrolling throughput chart of the "Network Flow" box: incoming and outgoing, one sample a
// second, newest at the right. Each change paints the picture once into off-screen images (the
// chart and the averages strip); the paint event only copies them, so a window repaint costs
// nothing and the saved bitmap is the very picture on the screen.
class THistogram : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSampleCount = 43201;  // 12 hours and one second
  static constexpr int kOffsetMax = 39600;

  explicit THistogram(QWidget* parent = nullptr);

  // In bits mode both are stored times 8.
  void AddSample(std::uint64_t incoming, std::uint64_t outgoing);
  void ClearHistory();
  // Both ignored while the type is ltNumeric.
  void StepBack(int samples);
  void StepForward(int samples);
  // The chart without the averages strip, painted now.
  QImage RenderGraph();

  std::uint64_t Incoming(int index) const { return in_[static_cast<std::size_t>(index)]; }
  std::uint64_t Outgoing(int index) const { return out_[static_cast<std::size_t>(index)]; }
  std::uint32_t SampleCount() const { return sampleCount_; }
  int LabelWidth() const { return labelWidth_; }
  // The means of the newest MaxMeanSamples samples, missing ones counted as 0, whatever the offset.
  std::uint64_t AverageIn() const { return Average(in_); }
  std::uint64_t AverageOut() const { return Average(out_); }
  // How far back the chart's right edge lies, as drawn over it; empty at the present.
  QString OffsetText() const;
  // The value's label as the axis and the averages write it, in the current unit base.
  QString LabelText(std::uint64_t value) const;

  // Properties. Each setter repaints.
  bool TimeStamp() const { return timeStamp_; }
  void SetTimeStamp(bool on) { Set(timeStamp_, on); }
  bool AxisAtStart() const { return axisAtStart_; }
  void SetAxisAtStart(bool on) { Set(axisAtStart_, on); }
  bool EnableDrawOffset() const { return enableDrawOffset_; }
  void SetEnableDrawOffset(bool on) { Set(enableDrawOffset_, on); }
  const QImage& BackImage() const { return backImage_; }
  void SetBackImage(const QImage& image);
  QColor BackColor() const { return backColor_; }
  void SetBackColor(QColor colour) { Set(backColor_, colour); }
  QColor FrameColor() const { return frameColor_; }
  void SetFrameColor(QColor colour) { Set(frameColor_, colour); }
  QColor TickColor() const { return tickColor_; }
  void SetTickColor(QColor colour) { Set(tickColor_, colour); }
  QColor ColorIn() const { return colorIn_; }
  void SetColorIn(QColor colour) { Set(colorIn_, colour); }
  QColor ColorOut() const { return colorOut_; }
  void SetColorOut(QColor colour) { Set(colorOut_, colour); }
  QColor ColorBoth() const { return colorBoth_; }
  void SetColorBoth(QColor colour) { Set(colorBoth_, colour); }
  QColor TextColor() const { return textColor_; }
  void SetTextColor(QColor colour) { Set(textColor_, colour); }
  QColor GradColor() const { return gradColor_; }
  void SetGradColor(QColor colour) { Set(gradColor_, colour); }
  bool EnableGrid() const { return enableGrid_; }
  void SetEnableGrid(bool on) { Set(enableGrid_, on); }
  int VertTickPeriod() const { return vertTickPeriod_; }
  void SetVertTickPeriod(int samples) { Set(vertTickPeriod_, std::max(samples, 0)); }
  bool EnableAverages() const { return enableAverages_; }
  void SetEnableAverages(bool on) { Set(enableAverages_, on); }
  bool EnableGradient() const { return enableGradient_; }
  void SetEnableGradient(bool on) { Set(enableGradient_, on); }
  bool TwoRowAverages() const { return twoRowAverages_; }
  void SetTwoRowAverages(bool on) { Set(twoRowAverages_, on); }
  QString LabelIn() const { return labelIn_; }
  void SetLabelIn(const QString& text) { Set(labelIn_, text); }
  QString LabelOut() const { return labelOut_; }
  void SetLabelOut(const QString& text) { Set(labelOut_, text); }
  std::uint64_t MaxValue() const { return maxValue_; }
  void SetMaxValue(std::uint64_t value) { Set(maxValue_, value); }
  bool Smooth() const { return smooth_; }
  void SetSmooth(bool on) { Set(smooth_, on); }
  bool LeftToRight() const { return leftToRight_; }
  void SetLeftToRight(bool on) { Set(leftToRight_, on); }
  TMeasurementUnit MeasurementUnit() const { return unit_; }
  // A different unit also clears the samples: old ones would be in the other unit.
  void SetMeasurementUnit(TMeasurementUnit unit);
  QFont StripFont() const { return stripFont_; }
  void SetStripFont(const QFont& font) { Set(stripFont_, font); }
  TLineType LineType() const { return lineType_; }
  void SetLineType(TLineType type) { Set(lineType_, type); }
  int LineStep() const { return lineStep_; }
  void SetLineStep(int pixels) { Set(lineStep_, std::max(pixels, 1)); }
  int LineWidth() const { return lineWidth_; }
  void SetLineWidth(int pixels) { Set(lineWidth_, std::max(pixels, 1)); }
  QString BScale() const { return scales_[0]; }
  QString KScale() const { return scales_[1]; }
  QString MScale() const { return scales_[2]; }
  QString GScale() const { return scales_[3]; }
  // The unit letters change the label column's width.
  void SetBScale(const QString& text) { SetScale(0, text); }
  void SetKScale(const QString& text) { SetScale(1, text); }
  void SetMScale(const QString& text) { SetScale(2, text); }
  void SetGScale(const QString& text) { SetScale(3, text); }
  QString SecLabel() const { return secLabel_; }
  void SetSecLabel(const QString& text) { Set(secLabel_, text); }
  QString MinLabel() const { return minLabel_; }
  void SetMinLabel(const QString& text) { Set(minLabel_, text); }
  QString HourLabel() const { return hourLabel_; }
  void SetHourLabel(const QString& text) { Set(hourLabel_, text); }
  int HistoryOffset() const { return historyOffset_; }
  void SetHistoryOffset(int samples) { Set(historyOffset_, std::clamp(samples, 0, kOffsetMax)); }
  bool FramedGraph() const { return framedGraph_; }
  void SetFramedGraph(bool on) { Set(framedGraph_, on); }
  bool OuterFrame() const { return outerFrame_; }
  void SetOuterFrame(bool on) { Set(outerFrame_, on); }
  bool MonochromeLabels() const { return monochromeLabels_; }
  void SetMonochromeLabels(bool on) { Set(monochromeLabels_, on); }
  int NumberOfDecimals() const { return numberOfDecimals_; }
  void SetNumberOfDecimals(int decimals) { Set(numberOfDecimals_, std::max(decimals, 0)); }
  bool UseAlpha() const { return useAlpha_; }
  void SetUseAlpha(bool on) { Set(useAlpha_, on); }
  TRateFormat RateFormat() const { return rateFormat_; }
  void SetRateFormat(TRateFormat format) { Set(rateFormat_, format); }
  bool Overlaid() const { return overlaid_; }
  void SetOverlaid(bool on) { Set(overlaid_, on); }
  int MaxMeanSamples() const { return maxMeanSamples_; }
  void SetMaxMeanSamples(int samples) { Set(maxMeanSamples_, std::max(samples, 0)); }
  bool Logarithmic() const { return logarithmic_; }
  void SetLogarithmic(bool on) { Set(logarithmic_, on); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct TPlot {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;  // right and bottom exclusive
    int Height() const { return Bottom - Top; }
  };

  template <typename T>
  void Set(T& field, const T& value) {
    if (field == value) return;
    field = value;
    Render();
  }
  void SetScale(int index, const QString& text);
  void Render();
  void RenderImages();
  void PaintChart(int width, int height);
  void PaintSeries(QPainter& painter, const TPlot& plot, double perPixel, int step);
  void PaintGrid(QPainter& painter, const TPlot& plot, int width, int height, int step, std::uint64_t gridStep,
                 int gridCount);
  void PaintOffset(QPainter& painter, int width, int height);
  void PaintAverages(QPainter& painter, QRect area);
  std::uint64_t Average(const std::vector<std::uint64_t>& series) const;
  std::uint64_t Value(const std::vector<std::uint64_t>& series, int index) const;
  int BarHeight(std::uint64_t value, double perPixel, int plotHeight, std::uint64_t top) const;
  int StripHeight(int height) const;
  QImage NewImage(int width, int height) const;

  std::vector<std::uint64_t> in_;
  std::vector<std::uint64_t> out_;
  std::uint32_t sampleCount_ = 0;
  std::uint64_t maxValue_ = 0;
  int historyOffset_ = 0;
  int labelWidth_ = 35;

  bool timeStamp_ = false;
  bool axisAtStart_ = false;
  bool enableDrawOffset_ = true;
  QImage backImage_;
  QColor backColor_{0xFF, 0xFF, 0xFF};
  QColor frameColor_{0xC0, 0xC0, 0xC0};
  QColor tickColor_{0x80, 0x80, 0x80};
  QColor colorIn_{0x00, 0x00, 0x80};
  QColor colorOut_{0x00, 0x80, 0x00};
  QColor colorBoth_{0x00, 0x00, 0x80};
  QColor textColor_{0x00, 0x00, 0x00};
  QColor gradColor_{0xAA, 0xAA, 0xFF};
  bool enableGrid_ = true;
  int vertTickPeriod_ = 0;
  bool enableAverages_ = true;
  bool enableGradient_ = false;
  bool twoRowAverages_ = false;
  QString labelIn_ = QStringLiteral("In");
  QString labelOut_ = QStringLiteral("Out");
  bool smooth_ = false;
  bool leftToRight_ = false;
  TMeasurementUnit unit_ = muBytes;
  QFont stripFont_;
  TLineType lineType_ = ltBars;
  int lineStep_ = 5;
  int lineWidth_ = 1;
  QString scales_[4] = {QString(), QStringLiteral("K"), QStringLiteral("M"), QStringLiteral("G")};
  QString secLabel_ = QStringLiteral("s");
  QString minLabel_ = QStringLiteral("min");
  QString hourLabel_ = QStringLiteral("h");
  bool framedGraph_ = true;
  bool outerFrame_ = false;
  bool monochromeLabels_ = false;
  int numberOfDecimals_ = 0;
  bool useAlpha_ = false;
  TRateFormat rateFormat_ = rfAuto;
  bool overlaid_ = false;
  int maxMeanSamples_ = 0;
  bool logarithmic_ = false;

  QImage chart_;
  QImage strip_;
};

// The decimal equivalent of a byte count (groups of 1024 read as groups of 1000), and back, so that
// the axis of a byte chart has round binary labels.
std::uint64_t DecimalEquivalent(std::uint64_t bytes);
std::uint64_t BinaryEquivalent(std::uint64_t decimal);

}  // namespace ui
