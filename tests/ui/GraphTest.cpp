// The traffic graph and the effect chart drawn into images, and the graph's two file formats.
#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include "engine/EffectRing.h"
#include "tests/ui/FormRig.h"
#include "ui/EffectChart.h"
#include "ui/GraphFiles.h"
#include "ui/Histogram.h"

using ui_test::FormRig;

namespace {

// These are the colours WindowGraph hands the graph. The pixel checks compare exact QColor values,
// so a series is only counted when its colour matches one of these exactly and differs from the
// background and the other series.
const QColor kBack(Qt::black);
const QColor kIn(0xFF, 0x0A, 0x0A);
const QColor kOut(0x80, 0xFF, 0x00);
const QColor kBoth(0xFF, 0x96, 0x28);
const QColor kText(0xC0, 0xC0, 0xC0);

// A graph as the main window sets it up, in a known size and font, without time marks (they
// depend on the clock) unless a test turns them on.
std::unique_ptr<ui::THistogram> WindowGraph(int width = 300, int height = 140) {
  auto graph = std::make_unique<ui::THistogram>();
  QFont font = graph->font();
  font.setPixelSize(12);
  graph->setFont(font);
  graph->SetStripFont(font);
  graph->SetBackColor(kBack);
  graph->SetColorIn(kIn);
  graph->SetColorOut(kOut);
  graph->SetColorBoth(kBoth);
  graph->SetTextColor(kText);
  graph->SetOuterFrame(true);
  // Five samples per mean. averagesStartLowBecauseMissingSamplesCountAsZero divides by this same 5
  // when it works out the expected averages.
  graph->SetMaxMeanSamples(5);
  graph->SetAxisAtStart(true);
  graph->SetKScale(QStringLiteral("K"));
  // The size fixes the image that the render tests measure. The tests derive plot edges from
  // width() and LabelWidth() rather than from fixed pixel numbers.
  graph->resize(width, height);
  return graph;
}

// The area is first clipped to the image, so callers may pass rectangles that reach past its
// edges. QRect's bottom() and right() are inclusive, hence the <= bounds.
int CountColour(const QImage& image, QRect area, QColor colour) {
  int count = 0;
  area = area.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) count += image.pixelColor(x, y) == colour;
  return count;
}

// Compares the count with the clipped area's size. An area wholly outside the image clips to an
// empty rectangle, so 0 == 0 gives true.
bool AllOf(const QImage& image, QRect area, QColor colour) {
  area = area.intersected(image.rect());
  return CountColour(image, area, colour) == area.width() * area.height();
}

// The topmost row of `colour` in column x, -1 when there is none.
int TopOf(const QImage& image, int x, QColor colour) {
  for (int y = 0; y < image.height(); ++y)
    if (image.pixelColor(x, y) == colour) return y;
  return -1;
}

}  // namespace

// Qt Test runs each private slot as a test. Each *_data slot supplies the rows for the test slot
// of the same name.
class GraphTest : public QObject {
  Q_OBJECT

 private slots:
  void zeroSamplesDrawNoLabelsAndNoBars();
  void fixedMaximumBelowTheDataClipsBarsAtThePlotTop();
  void columnsLeaveGapsAndBlocksStayPut();
  void averagesStartLowBecauseMissingSamplesCountAsZero();
  void offsetText_data();
  void offsetText();
  void offsetIsDrawnOverTheChart();
  void labels_data();
  void labels();
  void unitSwitchClearsAndBitsAreCountedTimesEight();

  void effectRowsShowWhatHappenedToEachPacket();
  void effectLatencyBarIsRelativeToTheLongestShown();
  void effectChartDrawsOnlyTheNewest4096();
  void narrowEffectChartShowsTheNewestThatFit();

  void csvUsesTheLocalesSeparators_data();
  void csvUsesTheLocalesSeparators();
  void savedCsvReadsBackFromTheWindow();
  void saveFailureCarriesTheSystemsMessage();
  void savedBitmapIs32BitForAnotherReader();
};

void GraphTest::zeroSamplesDrawNoLabelsAndNoBars() {
  auto graph = WindowGraph();
  for (int i = 0; i < 100; ++i) graph->AddSample(0, 0);
  const QImage chart = graph->RenderGraph();
  // x where the label column starts. The checked rectangle is inset by one pixel on every side so
  // the outer frame is left out.
  const int labels = graph->width() - graph->LabelWidth();
  // The label column is empty and no series colour appears anywhere.
  QVERIFY(AllOf(chart, QRect(labels + 1, 1, graph->LabelWidth() - 2, chart.height() - 2), kBack));
  // No series colour may appear anywhere in the whole image, not just in the plot.
  for (const QColor& colour : {kIn, kOut, kBoth}) QCOMPARE(CountColour(chart, chart.rect(), colour), 0);

  // The same graph with one sample shows both, so the checks above can fail.
  graph->AddSample(5000, 5000);
  // Incoming and outgoing are equal here, so the bar is drawn in the overlap colour, kBoth.
  const QImage busy = graph->RenderGraph();
  QVERIFY(!AllOf(busy, QRect(labels + 1, 1, graph->LabelWidth() - 2, busy.height() - 2), kBack));
  QVERIFY(CountColour(busy, busy.rect(), kBoth) > 0);
}

void GraphTest::fixedMaximumBelowTheDataClipsBarsAtThePlotTop() {
  auto graph = WindowGraph();
  // With averages off, only bars carry series colours, so TopOf finds bar tops and not average
  // lines.
  graph->SetEnableAverages(false);
  graph->SetMaxValue(1000);
  graph->AddSample(400, 0);        // a bar well inside the plot, in the incoming colour
  graph->AddSample(90000, 90000);  // far above the maximum, both ways: the overlap colour on top
  const QImage chart = graph->RenderGraph();
  const int newest = graph->width() - graph->LabelWidth() - 2;  // plot right - 1, inside the frame
  // The test expects the plot to begin half a text height down, which leaves room for the top
  // label.
  const int plotTop = QFontMetrics(graph->font()).height() / 2;
  const int plotBottom = chart.height() - 1;  // exclusive: the frame's row
  QCOMPARE(TopOf(chart, newest, kBoth), plotTop);
  // The clipped bar must be solid from plotTop down to the row just above the frame.
  QVERIFY(AllOf(chart, QRect(newest, plotTop, 1, plotBottom - plotTop), kBoth));
  const int lower = TopOf(chart, newest - 1, kIn);
  // 400 of a fixed maximum of 1000 fills 40% of the plot height. Its top is then 60% of the way
  // down, well past the one-third mark this allows.
  QVERIFY2(lower > plotTop + (plotBottom - plotTop) / 3, qPrintable(QString::number(lower)));
}

void GraphTest::columnsLeaveGapsAndBlocksStayPut() {
  auto graph = WindowGraph();
  graph->SetEnableGrid(false);
  graph->SetEnableAverages(false);
  graph->SetLineType(ui::ltColumns);
  graph->SetMaxValue(100);
  // Values cycle 10, 21, 32 … 76. All are under the maximum of 100 and none is zero, so every bar
  // reaches the plot's last row.
  for (int i = 0; i < 400; ++i) graph->AddSample(static_cast<std::uint64_t>(10 + i % 7 * 11), 0);
  graph->AddSample(55, 0);  // sample count 401: the newest block is one sample old
  const QImage before = graph->RenderGraph();
  const int right = graph->width() - 2;  // plot right - 1 without a label column
  const int row = before.height() - 2;   // the plot's last row: every non-empty bar reaches it
  for (int j = 0; j < 120; ++j)
    QVERIFY2((before.pixelColor(right - j, row) == kIn) == (j % 5 != 0), qPrintable(QString::number(j)));

  // Three more samples fill the open block: the blocks drawn do not move or change.
  for (std::uint64_t value : {99ULL, 1ULL, 77ULL}) {
    graph->AddSample(value, 0);
    // The render must match bit for bit after each of the three samples.
    QCOMPARE(graph->RenderGraph(), before);
  }
  // The fifth closes it: everything moves one block to the left.
  graph->AddSample(3, 0);
  const QImage after = graph->RenderGraph();
  QVERIFY(after != before);
  // Everything shifts five pixels left. Columns 0 to right-6 of the new image equal columns 5 to
  // right-1 of the old one.
  QCOMPARE(after.copy(0, 0, right - 5, after.height()), before.copy(5, 0, right - 5, before.height()));
}

void GraphTest::averagesStartLowBecauseMissingSamplesCountAsZero() {
  auto graph = WindowGraph();
  for (std::uint64_t second = 1; second <= 6; ++second) {
    graph->AddSample(10000, 5000);
    // The mean always divides by 5, however many samples exist. After the second sample, for
    // example, AverageIn is 10000 * 2 / 5 = 4000. From the fifth sample on, it is the full 10000.
    const std::uint64_t seen = std::min<std::uint64_t>(second, 5);
    QCOMPARE(graph->AverageIn(), 10000 * seen / 5);
    QCOMPARE(graph->AverageOut(), 5000 * seen / 5);
    if (second < 5) QVERIFY(graph->AverageIn() < 10000);
  }
  // Stepping back changes the chart, never the averages.
  graph->StepBack(3);
  // The view is three seconds back, yet the average still covers the newest five samples.
  QCOMPARE(graph->AverageIn(), 10000ULL);
}

void GraphTest::offsetText_data() {
  QTest::addColumn<int>("offset");
  QTest::addColumn<QString>("text");
  // At offset zero the text is empty. Elsewhere hours and minutes appear once reached: 3661 = 3600
  // + 60 + 1.
  QTest::newRow("present") << 0 << QString();
  QTest::newRow("seconds") << 59 << "-59 s";
  QTest::newRow("one minute") << 60 << "-1 min 0 s";
  QTest::newRow("hours") << 3661 << "-1 h 1 min 1 s";
  // Anything beyond 11 hours (39600 s) is shown as exactly 11 h.
  QTest::newRow("clamped") << 50000 << "-11 h 0 min 0 s";
}

void GraphTest::offsetText() {
  QFETCH(int, offset);
  QFETCH(QString, text);
  auto graph = WindowGraph();
  graph->StepBack(offset);
  QCOMPARE(graph->OffsetText(), text);
}

void GraphTest::offsetIsDrawnOverTheChart() {
  auto graph = WindowGraph();
  graph->SetEnableGrid(false);
  graph->SetEnableAverages(false);
  // An 80 × 20 rectangle centred in the widget, where the offset text is expected to appear.
  const QRect middle(graph->width() / 2 - 40, graph->height() / 2 - 10, 80, 20);
  QVERIFY(AllOf(graph->RenderGraph(), middle, kBack));
  graph->StepBack(60);
  // Pixels that are not background after stepping back 60 s. More than 20 means text was drawn
  // over the empty chart.
  const int drawn = middle.width() * middle.height() - CountColour(graph->RenderGraph(), middle, kBack);
  QVERIFY2(drawn > 20, qPrintable(QString::number(drawn)));
  // The numeric type has no history to page through.
  graph->SetLineType(ui::ltNumeric);
  graph->StepBack(60);
  // The offset stays at the 60 from the earlier step; it does not reach 120.
  QCOMPARE(graph->HistoryOffset(), 60);
}

void GraphTest::labels_data() {
  QTest::addColumn<bool>("bits");
  QTest::addColumn<qulonglong>("value");
  QTest::addColumn<QString>("text");
  // Bits scale by 1000 and bytes by 1024. 123456 / 1024 ≈ 120.6 shows as "121 K", and 10000000 /
  // 1048576 ≈ 9.54 shows as "9.5 M". The rows show one decimal below 10 and none from 10 up.
  QTest::newRow("bytes small") << false << 999ULL << "999";
  QTest::newRow("bytes 2 KiB") << false << 2048ULL << "2.0 K";
  QTest::newRow("bits 2000") << true << 2000ULL << "2.0 K";
  QTest::newRow("bytes 2000") << false << 2000ULL << "2.0 K";
  QTest::newRow("bytes 1.5 KiB") << false << 1536ULL << "1.5 K";
  QTest::newRow("bits 123456") << true << 123456ULL << "123 K";
  QTest::newRow("bytes 123456") << false << 123456ULL << "121 K";
  QTest::newRow("bits 10 M") << true << 10000000ULL << "10 M";
  QTest::newRow("bytes 10 M") << false << 10000000ULL << "9.5 M";
  QTest::newRow("bits 3 G") << true << 3000000000ULL << "3.0 G";
}

void GraphTest::labels() {
  QFETCH(bool, bits);
  QFETCH(qulonglong, value);
  QFETCH(QString, text);
  auto graph = WindowGraph();
  graph->SetMeasurementUnit(bits ? ui::muBits : ui::muBytes);
  QCOMPARE(graph->LabelText(value), text);
  // A byte axis is laid out in decimal steps that read as binary ones.
  QCOMPARE(ui::DecimalEquivalent(1048576), 1000000ULL);
  QCOMPARE(ui::BinaryEquivalent(1000000), 1048576ULL);
  QCOMPARE(ui::DecimalEquivalent(999), 999ULL);
}

void GraphTest::unitSwitchClearsAndBitsAreCountedTimesEight() {
  auto graph = WindowGraph();
  graph->AddSample(100, 30);
  // Bytes is the unit the graph starts in, so the sample survives.
  graph->SetMeasurementUnit(ui::muBytes);  // the same unit: nothing happens
  QCOMPARE(graph->SampleCount(), 1U);
  graph->SetMeasurementUnit(ui::muBits);
  QCOMPARE(graph->SampleCount(), 0U);
  QCOMPARE(graph->Incoming(0), 0ULL);
  graph->AddSample(100, 30);
  // The same 100 bytes are stored as 800 bits, and 30 as 240.
  QCOMPARE(graph->Incoming(0), 800ULL);
  QCOMPARE(graph->Outgoing(0), 240ULL);
  const QImage bits = graph->RenderGraph();
  graph->SetMeasurementUnit(ui::muBytes);
  QCOMPARE(graph->Incoming(0), 0ULL);
  QCOMPARE(CountColour(graph->RenderGraph(), bits.rect(), kIn), 0);
  // The bits render did contain kIn, so the zero count on the line above shows that a real clear
  // happened.
  QVERIFY(CountColour(bits, bits.rect(), kIn) > 0);
}

// --- Effect chart ---------------------------------------------------------------------------------

namespace {

// Owns a ring and the chart that reads it. The lambdas capture `this`, so the rig must stay at one
// address while the chart holds them.
struct ChartRig {
  explicit ChartRig(int width, int height = 120) {
    QFont font = chart.font();
    font.setPixelSize(12);
    chart.setFont(font);
    chart.resize(width, height);
    // The first callback fills the chart's snapshot from the ring. The second lets ResetEffects
    // empty the ring, which effectRowsShowWhatHappenedToEachPacket checks with ring.Count().
    chart.SetSource([this](engine::TEffectRing::Snapshot& into) { return ring.TakeSnapshot(into); },
                    [this] { ring.Reset(); });
  }
  // The columns of `row` that show anything but black.
  int MarkedColumns(const QImage& image, int row) const {
    const QRect area = chart.RowRect(row);
    int marked = 0;
    for (int x = area.left(); x <= area.right(); ++x)
      marked += CountColour(image, QRect(x, area.top(), 1, area.height()), Qt::black) != area.height();
    return marked;
  }
  engine::TEffectRing ring;
  ui::TEffectChart chart;
};

// Puts the milliseconds in the upper 16 bits of the effect word. Tests OR flags into the same
// word; Delay(200), for example, is 13107200.
constexpr std::uint32_t Delay(std::uint32_t ms) { return ms << 16; }

}  // namespace

void GraphTest::effectRowsShowWhatHappenedToEachPacket() {
  ChartRig rig(400);
  // Oldest first: lost; duplicated and corrupted; reordered. No latency anywhere.
  rig.ring.PushEffect(engine::kEffectLost);
  rig.ring.PushEffect(engine::kEffectDuplicated | engine::kEffectCorrupted);
  rig.ring.PushEffect(engine::kEffectReordered);
  const QImage image = rig.chart.Render();
  // j counts columns from the row's right edge, with 0 the newest packet. A mark means the whole
  // column height is in the row's colour.
  const auto marked = [&](int row, int j) {
    const QRect area = rig.chart.RowRect(row);
    return AllOf(image, QRect(area.right() - j, area.top(), 1, area.height()), ui::TEffectChart::RowColor(row));
  };
  // Indexed [j][row], with rows in caption order: latency, loss, duplication, reordering,
  // corruption.
  const bool expected[3][5] = {
      {false, false, false, true, false},  // newest: reordered
      {false, false, true, false, true},   // duplicated and corrupted in one column
      {false, true, false, false, false},  // lost: row 1 only
  };
  for (int j = 0; j < 3; ++j)
    for (int row = 0; row < 5; ++row) QVERIFY2(marked(row, j) == expected[j][row], qPrintable(QStringLiteral("%1 %2").arg(j).arg(row)));
  // Row 0 is latency, and no packet here was delayed.
  QVERIFY(AllOf(image, rig.chart.RowRect(0), Qt::black));
  for (int row = 1; row < 5; ++row) QCOMPARE(rig.MarkedColumns(image, row), 1);

  // The captions are the rows' own, each in its colour.
  const QStringList captions = {"Latency", "Loss", "Duplication", "Reordering", "Corruption"};
  for (int row = 0; row < 5; ++row) {
    QCOMPARE(ui::TEffectChart::Caption(row), captions[row]);
    // A caption sits left of its row, in a 14-pixel band starting 2 pixels above the row. It is
    // found by its colour, up to 5 pixels short of the row.
    QVERIFY(CountColour(image, QRect(0, rig.chart.RowRect(row).top() - 2, rig.chart.RowRect(row).left() - 5, 14),
                        ui::TEffectChart::RowColor(row)) > 0);
  }
  rig.chart.ResetEffects();
  QCOMPARE(rig.ring.Count(), 0);
  for (int row = 0; row < 5; ++row) QVERIFY(AllOf(rig.chart.Render(), rig.chart.RowRect(row), Qt::black));
}

void GraphTest::effectLatencyBarIsRelativeToTheLongestShown() {
  ChartRig rig(400);
  rig.ring.PushEffect(Delay(200) | engine::kEffectLost);  // delayed, then dropped
  rig.ring.PushEffect(Delay(100));
  rig.ring.PushEffect(0);  // not delayed
  const QImage image = rig.chart.Render();
  const QRect row = rig.chart.RowRect(0);
  const QColor grey = ui::TEffectChart::RowColor(0);
  const auto barHeight = [&](int j) { return CountColour(image, QRect(row.right() - j, row.top(), 1, row.height()), grey); };
  // The newest packet had no delay and gets no bar.
  QCOMPARE(barHeight(0), 0);
  // 200 ms is the longest shown, so it fills the row.
  QCOMPARE(barHeight(2), row.height());
  // 100 of 200 ms is half the height, rounded: a 15-pixel row gives lround(7.5) = 8.
  QCOMPARE(barHeight(1), static_cast<int>(std::lround(row.height() / 2.0)));
  // The dropped packet's loss mark shares the column with its latency bar.
  const QRect loss = rig.chart.RowRect(1);
  QVERIFY(AllOf(image, QRect(loss.right() - 2, loss.top(), 1, loss.height()), ui::TEffectChart::RowColor(1)));
  QCOMPARE(rig.MarkedColumns(image, 1), 1);
}

void GraphTest::effectChartDrawsOnlyTheNewest4096() {
  // The chart is wide enough that its row exceeds 4096 columns, so any limit seen comes from the
  // count of packets and not from the width.
  ChartRig rig(4400);
  QVERIFY(rig.chart.Render().isNull() == false);
  QVERIFY(rig.chart.RowRect(1).width() > 4096 + 10);
  // Pushes 0..903 are overwritten; 904 is the oldest kept and the only duplicate left.
  for (int i = 0; i < 5000; ++i)
    rig.ring.PushEffect(i < 904 ? engine::kEffectLost | engine::kEffectDuplicated
                                : (i == 904 ? engine::kEffectDuplicated : 0U));
  const QImage image = rig.chart.Render();
  // Every lost packet was among those overwritten, so the loss row is blank.
  QVERIFY(AllOf(image, rig.chart.RowRect(1), Qt::black));
  QCOMPARE(rig.MarkedColumns(image, 2), 1);
  const QRect dup = rig.chart.RowRect(2);
  // The oldest kept packet sits 4095 columns left of the newest, which is at dup.right().
  QCOMPARE(image.pixelColor(dup.right() - 4095, dup.top()), ui::TEffectChart::RowColor(2));
}

void GraphTest::narrowEffectChartShowsTheNewestThatFit() {
  ChartRig rig(200);
  (void)rig.chart.Render();
  // The row width is read after a render, and it bounds how many packets can be shown.
  const int fit = rig.chart.RowRect(1).width();
  QVERIFY(fit > 20 && fit < 300);
  // 300 lost packets; the newest `fit` fit. Two duplicates: at newest index fit - 1 and fit.
  for (int i = 299; i >= 0; --i)
    rig.ring.PushEffect(engine::kEffectLost | (i == fit - 1 || i == fit ? engine::kEffectDuplicated : 0U));
  const QImage image = rig.chart.Render();
  QCOMPARE(rig.MarkedColumns(image, 1), fit);
  QCOMPARE(rig.MarkedColumns(image, 2), 1);
  const QRect dup = rig.chart.RowRect(2);
  // The one shown duplicate lands on the row's leftmost column.
  QCOMPARE(image.pixelColor(dup.left(), dup.top()), ui::TEffectChart::RowColor(2));
  // Nothing spills over the row's edge onto the chart's face.
  QCOMPARE(image.pixelColor(dup.left() - 1, dup.top()), QColor(0x33, 0x33, 0x33));
}

// --- Files ---------------------------------------------------------------------------------------

void GraphTest::csvUsesTheLocalesSeparators_data() {
  QTest::addColumn<QLocale>("locale");
  QTest::addColumn<QString>("separator");
  // The test expects a semicolon where the locale writes a decimal comma, the same rule
  // savedCsvReadsBackFromTheWindow derives from decimalPoint().
  QTest::newRow("English: comma") << QLocale(QLocale::English, QLocale::UnitedStates) << ",";
  QTest::newRow("German: semicolon") << QLocale(QLocale::German, QLocale::Germany) << ";";
  QTest::newRow("French: semicolon") << QLocale(QLocale::French, QLocale::France) << ";";
  QTest::newRow("Japanese: comma") << QLocale(QLocale::Japanese, QLocale::Japan) << ",";
}

void GraphTest::csvUsesTheLocalesSeparators() {
  QFETCH(QLocale, locale);
  QFETCH(QString, separator);
  std::vector<engine::TTimedData> records(2);
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1781352000));  // 2026-06-13
  records[0] = {start, 1250000, 0};
  // 4000000000 is above the signed 32-bit maximum, so it reads back only if it was written as an
  // unsigned number.
  records[1] = {start + std::chrono::seconds(1), 4000000000U, 77};
  const QByteArray bytes = ui::TrafficCsv(records, locale);
  QVERIFY(bytes.endsWith("\r\n"));
  const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
  // Splitting on the final CR LF leaves one empty string after the last record.
  QCOMPARE(lines.size(), 3);  // two records, then the empty rest after the last CR LF
  QVERIFY(lines[2].isEmpty());
  for (int i = 0; i < 2; ++i) {
    const QStringList fields = lines[i].split(separator);
    QCOMPARE(fields.size(), 3);
    QCOMPARE(fields[1].toULongLong(), static_cast<qulonglong>(records[static_cast<std::size_t>(i)].Incoming));
    QCOMPARE(fields[2].toULongLong(), static_cast<qulonglong>(records[static_cast<std::size_t>(i)].Outgoing));
    // The time reads back with the locale's own formats, to the second.
    const qint64 seconds = 1781352000 + i;
    const QDateTime expected = QDateTime::fromSecsSinceEpoch(seconds);
    QCOMPARE(fields[0], ui::CsvTime(expected, locale));
    const QStringList parts = fields[0].split(QLatin1Char(' '));
    // Only day, month and year modulo 100 are compared below, because of the century noted here.
    const QDate date = locale.toDate(parts[0], QLocale::ShortFormat);  // two-digit years read as 19xx
    QVERIFY2(date.isValid(), qPrintable(parts[0]));
    QCOMPARE(date.day(), expected.date().day());
    QCOMPARE(date.month(), expected.date().month());
    QCOMPARE(date.year() % 100, expected.date().year() % 100);
    // Builds the pattern minutes, non-digits, seconds, so any locale's time separator matches. The
    // hour is not checked.
    const QString minutesThenSeconds = expected.time().toString(QStringLiteral("mm")) + QStringLiteral("\\D+") +
                                       expected.time().toString(QStringLiteral("ss"));
    QVERIFY2(fields[0].contains(QRegularExpression(minutesThenSeconds)), qPrintable(fields[0]));
  }
}

void GraphTest::savedCsvReadsBackFromTheWindow() {
  for (const QLocale& locale : {QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::English, QLocale::UnitedKingdom)}) {
    // The form built next picks up this default locale. It is reset to C after the loop so later
    // tests see a fixed locale.
    QLocale::setDefault(locale);
    FormRig rig;
    rig.Form().Start();
    QVERIFY(rig.Form().Running());
    // Each tick adds one sample to the controller and to the graph.
    for (int i = 0; i < 3; ++i) rig.Form().Tick();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("traffic.csv"));
    rig.Form().SaveGraphCsv(path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const auto& samples = rig.Form().Controller().Samples();
    QCOMPARE(samples.size(), std::size_t{3});
    // Three CR LFs for three samples means the file has no header line.
    QCOMPARE(bytes.count("\r\n"), 3);
    const QString separator = locale.decimalPoint() == QStringLiteral(",") ? QStringLiteral(";") : QStringLiteral(",");
    const QStringList lines = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (int i = 0; i < 3; ++i) {
      const QStringList fields = lines[i].split(separator);
      QCOMPARE(fields.size(), 3);
      QCOMPARE(fields[1].toUInt(), samples[static_cast<std::size_t>(i)].Incoming);
      QCOMPARE(fields[2].toUInt(), samples[static_cast<std::size_t>(i)].Outgoing);
    }
    // The graph got the same three seconds.
    QCOMPARE(rig.Form().Graph().SampleCount(), 3U);
    rig.Form().Stop();
  }
  QLocale::setDefault(QLocale::c());
}

void GraphTest::saveFailureCarriesTheSystemsMessage() {
  FormRig rig;
  try {
    // The folder does not exist, so opening the file fails. The test expects a std::runtime_error
    // carrying the system's text.
    rig.Form().SaveGraphCsv(QStringLiteral("/nonexistent-folder/traffic.csv"));
    QFAIL("saving into a missing folder succeeded");
  } catch (const std::runtime_error& e) {
    QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("No such file or directory")), e.what());
  }
}

void GraphTest::savedBitmapIs32BitForAnotherReader() {
  // The test needs ImageMagick's identify as an independent BMP reader; without it the test is
  // skipped.
  if (QStandardPaths::findExecutable(QStringLiteral("identify")).isEmpty()) QSKIP("ImageMagick is not installed");
  FormRig rig;
  rig.Form().resize(900, 700);
  // The window is shown and exposed so the graph has its real laid-out size before rendering.
  rig.Form().show();
  QVERIFY(QTest::qWaitForWindowExposed(&rig.Form()));
  rig.Form().Graph().AddSample(120000, 50000);
  const QImage chart = rig.Form().Graph().RenderGraph();
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("graph.bmp"));
  rig.Form().SaveGraphBitmap(path);
  QProcess identify;
  // Prints format, width, height, and bits per pixel, then the depth after '|'.
  identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%m %w %h %[bmp:bits-per-pixel]|%z"), path});
  QVERIFY(identify.waitForFinished(30000));
  const QString said = QString::fromUtf8(identify.readAllStandardOutput()).trimmed();
  QCOMPARE(identify.exitCode(), 0);
  QVERIFY2(said.startsWith(QStringLiteral("BMP")), qPrintable(said));
  // The surrounding spaces make width and height match whole fields rather than parts of other
  // numbers.
  QVERIFY2(said.contains(QStringLiteral(" %1 %2 ").arg(chart.width()).arg(chart.height())), qPrintable(said));
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // The 14-byte BMP file header plus 14 bytes into the info header puts the little-endian
  // bits-per-pixel field at byte 28.
  QCOMPARE(qFromLittleEndian<quint16>(bytes.constData() + 28), quint16{32});
  // And its pixels are the chart's: the reader agrees on one of them.
  QImage back;
  QVERIFY(back.loadFromData(bytes, "BMP"));
  // Compares the top-right pixel of the saved file with the rendered chart, ignoring alpha.
  QCOMPARE(back.pixelColor(back.width() - 1, 0).rgb() & 0xFFFFFF, chart.pixelColor(chart.width() - 1, 0).rgb() & 0xFFFFFF);
}

// Creates the application object and runs every private slot of GraphTest.
QTEST_MAIN(GraphTest)
#include "GraphTest.moc"
