// The options dialog, the hot-key note and the about box.
#include <QtTest>

#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "tests/ui/FormRig.h"
#include "ui/About.h"
#include "ui/Histogram.h"
#include "ui/HotKey.h"
#include "ui/ModalCtrl.h"
#include "ui/Options.h"
#include "ui/RunReport.h"
#include "ui/Tooltip.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QTemporaryDir>

using ui_test::FormRig;

namespace {

// Returns the first radio button among all of the dialog's descendants whose visible text equals
// caption, or nullptr when no button has that text.
QRadioButton* Radio(QWidget& dialog, const QString& caption) {
  for (auto* button : dialog.findChildren<QRadioButton*>())
    if (button->text() == caption) return button;
  return nullptr;
}

// Runs `act` on the modal dialog of type T as soon as it is open.
template <typename T>
void WhenOpen(std::function<void(T&)> act) {
  // The timer has no parent and polls every 10 ms, because the dialog opens in a blocking modal
  // call made after WhenOpen returns; act is copied into the lambda so it outlives this frame, and
  // until a modal widget of type T is active the poll simply repeats.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // Stopping first keeps a later tick from running act a second time while act itself spins a
      // nested event loop; deleteLater defers freeing the timer until control has left its own
      // timeout handler.
      timer->stop();
      timer->deleteLater();
      act(*dialog);
    }
  });
  timer->start();
}

}  // namespace

// QTest runs each private slot as a test, feeding every row of a slot's _data companion to it in
// turn.
class DialogTest : public QObject {
  Q_OBJECT

 private slots:
  void scaleCaptionFollowsTheUnit_data();
  void scaleCaptionFollowsTheUnit();
  void automaticDisablesTheMaximumButKeepsItsText();
  void hotkeyCodes_data();
  void hotkeyCodes();
  void okStoresTheOptionsAndTheGraphTakesThem();
  void cancelKeepsTheOptions();
  void seedFieldIsTheRunsSeedAndTheReportFollowsTheStop();

  void tooltipClosesAfterFiveTicksOrAClick();
  void tooltipPosition_data();
  void tooltipPosition();
  void secondHotKeyPressReplacesTheNote();

  void aboutShowsProductVersionAndLinks();
};

void DialogTest::scaleCaptionFollowsTheUnit_data() {
  QTest::addColumn<int>("unit");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("other");
  QTest::addColumn<QString>("switched");
  // Unit 1 is Byte/s and 0 is Bit/s; in the first row the dialog starts at 1, the other button
  // switches the caption to Bit/s and Values() reports 1 - 1 = 0.
  QTest::newRow("Byte/s") << 1 << "Max Rate (Byte/s)" << "Bit/s" << "Max Rate (Bit/s)";
  QTest::newRow("Bit/s") << 0 << "Max Rate (Bit/s)" << "Byte/s" << "Max Rate (Byte/s)";
}

void DialogTest::scaleCaptionFollowsTheUnit() {
  QFETCH(int, unit);
  QFETCH(QString, caption);
  QFETCH(QString, other);
  QFETCH(QString, switched);
  ui::TfmOptions dialog(nullptr);
  ui::TOptionValues values;
  values.GraphUnit = unit;
  dialog.SetValues(values);
  dialog.show();
  QVERIFY(QTest::qWaitForWindowExposed(&dialog));
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Options"));
  QCOMPARE(dialog.ScaleCaption(), caption);
  Radio(dialog, other)->click();
  QCOMPARE(dialog.ScaleCaption(), switched);
  // Picking a graph type must leave the rate caption alone; Polyline is read back as GraphType 1.
  Radio(dialog, QStringLiteral("Polyline"))->click();
  QCOMPARE(dialog.ScaleCaption(), switched);
  QCOMPARE(dialog.Values().GraphUnit, 1 - unit);
  QCOMPARE(dialog.Values().GraphType, 1);
}

void DialogTest::automaticDisablesTheMaximumButKeepsItsText() {
  ui::TfmOptions dialog(nullptr);
  ui::TOptionValues values;
  values.AutoScale = false;
  values.ScaleText = QStringLiteral("5000");
  dialog.SetValues(values);
  dialog.show();
  QVERIFY(dialog.leScale->isEnabled());
  // Automatic scale disables the maximum edit but neither clears its text nor drops ScaleText from
  // Values(), so switching back to fixed brings back the typed maximum.
  dialog.rbScaleAuto->click();
  QVERIFY(!dialog.leScale->isEnabled());
  QCOMPARE(dialog.leScale->text(), QStringLiteral("5000"));
  QCOMPARE(dialog.Values().ScaleText, QStringLiteral("5000"));
  QVERIFY(dialog.Values().AutoScale);
  dialog.rbScaleFixed->click();
  QVERIFY(dialog.leScale->isEnabled());
  // Digits only.
  dialog.leScale->clear();
  // Typed key by key, the letter and the minus sign are refused, leaving only the digits.
  QTest::keyClicks(dialog.leScale, QStringLiteral("12a3-"));
  QCOMPARE(dialog.leScale->text(), QStringLiteral("123"));
  // The queue size keeps its range and shows no thousands separator.
  dialog.udMaxQueueSize->setValue(5);
  QCOMPARE(dialog.udMaxQueueSize->value(), 10);
  dialog.udMaxQueueSize->setValue(20000);
  QCOMPARE(dialog.udMaxQueueSize->text(), QStringLiteral("10000"));
}

void DialogTest::hotkeyCodes_data() {
  QTest::addColumn<int>("code");
  QTest::addColumn<QKeySequence>("sequence");
  QTest::newRow("none") << 0 << QKeySequence();
  // Each stored code ORs modifier flags into a key code and must turn into the shown sequence and
  // back unchanged; code 0 pairs with the empty sequence.
  QTest::newRow("Ctrl+A") << (ui::kHotkeyCtrl | 0x41) << QKeySequence(Qt::CTRL | Qt::Key_A);
  QTest::newRow("Alt+Shift+F1") << (ui::kHotkeyAlt | ui::kHotkeyShift | 0x70) << QKeySequence(Qt::ALT | Qt::SHIFT | Qt::Key_F1);
  QTest::newRow("Ctrl+Alt+5") << (ui::kHotkeyCtrl | ui::kHotkeyAlt | 0x35) << QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_5);
  QTest::newRow("Home") << 0x24 << QKeySequence(Qt::Key_Home);
  QTest::newRow("F24") << 0x87 << QKeySequence(Qt::Key_F24);
}

void DialogTest::hotkeyCodes() {
  QFETCH(int, code);
  QFETCH(QKeySequence, sequence);
  // Both directions are checked, so a code that converts but does not come back to itself is
  // caught.
  QCOMPARE(ui::ShortcutOfHotkey(code), sequence);
  QCOMPARE(ui::HotkeyOfShortcut(sequence), code);
  // A key the settings cannot name is no hot key.
  QCOMPARE(ui::ShortcutOfHotkey(ui::kHotkeyCtrl | 0xFF), QKeySequence());
  QCOMPARE(ui::HotkeyOfShortcut(QKeySequence(Qt::CTRL | Qt::Key_Eacute)), 0);
}

void DialogTest::okStoresTheOptionsAndTheGraphTakesThem() {
  FormRig rig;
  rig.Form().show();
  QCOMPARE(rig.Form().Graph().MeasurementUnit(), ui::muBits);  // the default preference, Bit/s
  // A sample stored before the change lets the zero count below show that switching the unit
  // discards earlier samples.
  rig.Form().Graph().AddSample(1000, 1000);
  bool opened = false;
  // WhenOpen is armed before the trigger because the action runs the options dialog modally and
  // returns only once OK or Cancel has closed it.
  WhenOpen<ui::TfmOptions>([&](ui::TfmOptions& dialog) {
    opened = true;
    QCOMPARE(dialog.ScaleCaption(), QStringLiteral("Max Rate (Bit/s)"));
    Radio(dialog, QStringLiteral("Byte/s"))->click();
    Radio(dialog, QStringLiteral("Columns"))->click();
    dialog.rbScaleFixed->click();
    dialog.leScale->setText(QStringLiteral("2000000"));
    dialog.udMaxQueueSize->setValue(500);
    dialog.mcOKCancel->btOK->click();
  });
  rig.Find<QAction>("acOptions")->trigger();
  // Fails if the dialog never opened, since then the lambda and its checks never ran.
  QVERIFY(opened);
  const config::TPreferences& stored = rig.Form().Preferences();
  QCOMPARE(stored.GraphUnit, 1);
  // Columns is stored as GraphType 2, next to Polyline's 1.
  QCOMPARE(stored.GraphType, 2);
  QVERIFY(!stored.GraphAutoScale);
  QCOMPARE(stored.AutoScaleValue, 2000000);
  QCOMPARE(stored.MaxQueueSize, 500);
  ui::THistogram& graph = rig.Form().Graph();
  QCOMPARE(graph.MeasurementUnit(), ui::muBytes);
  QCOMPARE(graph.SampleCount(), 0U);  // the unit changed: the old samples are gone
  QCOMPARE(graph.LineType(), ui::ltColumns);
  QCOMPARE(graph.MaxValue(), 2000000ULL);

  // Back to automatic: the graph's maximum is 0 again, the typed value stays stored.
  WhenOpen<ui::TfmOptions>([](ui::TfmOptions& dialog) {
    // The stored fixed scale reopens with the edit enabled and showing the value written last
    // time.
    QVERIFY(dialog.leScale->isEnabled());
    QCOMPARE(dialog.leScale->text(), QStringLiteral("2000000"));
    dialog.rbScaleAuto->click();
    Radio(dialog, QStringLiteral("Polyline"))->click();
    dialog.mcOKCancel->btOK->click();
  });
  rig.Find<QAction>("acOptions")->trigger();
  // An automatic scale reaches the graph as a maximum of 0, while the preference keeps 2000000 for
  // the next switch to fixed.
  QCOMPARE(graph.MaxValue(), 0ULL);
  QCOMPARE(graph.LineType(), ui::ltPolyLine);
  // Choosing Polyline also resets the graph's step to its configured default.
  QCOMPARE(graph.LineStep(), config::kDefaultPolylineStep);
  QCOMPARE(rig.Form().Preferences().AutoScaleValue, 2000000);
}

void DialogTest::cancelKeepsTheOptions() {
  FormRig rig;
  const config::TPreferences before = rig.Form().Preferences();
  WhenOpen<ui::TfmOptions>([](ui::TfmOptions& dialog) {
    Radio(dialog, QStringLiteral("Byte/s"))->click();
    dialog.udMaxQueueSize->setValue(700);
    dialog.mcOKCancel->btCancel->click();
  });
  // ShowOptions opens the same modal dialog directly, without going through the menu action.
  rig.Form().ShowOptions();
  // Cancel drops both the unit and the queue size change, so the whole preferences record compares
  // equal to the copy taken before.
  QVERIFY(rig.Form().Preferences() == before);
  QCOMPARE(rig.Form().Graph().MeasurementUnit(), ui::muBits);
}

void DialogTest::tooltipClosesAfterFiveTicksOrAClick() {
  // A QPointer becomes null once the tooltip is deleted, which is how its closing is observed
  // below.
  QPointer<ui::TfmTooltip> tip = new ui::TfmTooltip(QStringLiteral("Tessaro Linkwarp"), QStringLiteral("Emulation Started"));
  tip->show();
  QCOMPARE(tip->Msg(), QStringLiteral("Emulation Started"));
  QVERIFY(tip->Title()->font().bold());
  QVERIFY(tip->windowFlags() & Qt::FramelessWindowHint);
  QVERIFY(tip->windowFlags() & Qt::WindowStaysOnTopHint);
  QVERIFY(tip->width() >= 246 && tip->height() >= 55);
  // Ticks 1 to kCloseTicks - 1 leave the note visible; only the kCloseTicks-th tick closes it.
  for (int tick = 1; tick < ui::TfmTooltip::kCloseTicks; ++tick) {
    tip->Tick();
    QVERIFY(tip->isVisible());
  }
  tip->Tick();
  // Deletion is deferred to the event loop, so the pointer is polled for up to 5000 ms instead of
  // being checked at once.
  QTRY_VERIFY_WITH_TIMEOUT(tip.isNull(), 5000);

  QPointer<ui::TfmTooltip> clicked = new ui::TfmTooltip(QStringLiteral("Tessaro Linkwarp"), QStringLiteral("Emulation Stopped"));
  clicked->show();
  // A left click on the bold title closes the note without waiting for the ticks.
  QTest::mouseClick(clicked->Title(), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(clicked.isNull(), 5000);
}

void DialogTest::tooltipPosition_data() {
  QTest::addColumn<QRect>("available");
  QTest::addColumn<bool>("tray");
  QTest::addColumn<QPoint>("at");
  // The screen is 1280 x 800 and the note 246 x 55; the side missing from the available rectangle
  // places the note, e.g. a bottom panel leaves height 760, so the note sits at (1034, 705) in the
  // bottom-right corner.
  QTest::newRow("panel at the bottom: above the tray") << QRect(0, 0, 1280, 760) << true << QPoint(1280 - 246, 760 - 55);
  QTest::newRow("panel at the top: below it") << QRect(0, 40, 1280, 760) << true << QPoint(1280 - 246, 40);
  QTest::newRow("panel at the left: right of it") << QRect(60, 0, 1220, 800) << true << QPoint(60, 800 - 55);
  QTest::newRow("panel at the right: left of it") << QRect(0, 0, 1220, 800) << true << QPoint(1220 - 246, 800 - 55);
  // When the available rectangle equals the screen there is no panel side, so the note is centred
  // at ((1280 - 246) / 2, (800 - 55) / 2) = (517, 372).
  QTest::newRow("no panel: centred") << QRect(0, 0, 1280, 800) << true << QPoint((1280 - 246) / 2, (800 - 55) / 2);
  // Without a tray the panel is ignored and the note is centred in the available area, here at
  // (517, 352).
  QTest::newRow("no tray: centred") << QRect(0, 0, 1280, 760) << false << QPoint((1280 - 246) / 2, (760 - 55) / 2);
}

void DialogTest::tooltipPosition() {
  QFETCH(QRect, available);
  QFETCH(bool, tray);
  QFETCH(QPoint, at);
  QCOMPARE(ui::TooltipPosition(QRect(0, 0, 1280, 800), available, QSize(246, 55), tray), at);
}

void DialogTest::secondHotKeyPressReplacesTheNote() {
  FormRig rig;
  auto* hotKey = rig.Form().findChild<ui::THotKey*>();
  // Two presses follow each other without the event loop running in between.
  emit hotKey->pressed();
  emit hotKey->pressed();
  const auto notes = rig.Form().findChildren<ui::TfmTooltip*>();
  // Only one tooltip is left as a child of the form, and it carries the second press's message.
  QCOMPARE(notes.size(), 1);
  QCOMPARE(notes[0]->Msg(), QStringLiteral("Emulation Stopped"));
  QVERIFY(notes[0]->isVisible());
}

void DialogTest::aboutShowsProductVersionAndLinks() {
  ui::TfmAbout about(nullptr);
  QCOMPARE(about.windowTitle(), QStringLiteral("About Tessaro Linkwarp"));
  QCOMPARE(about.lbProdName->text(), QStringLiteral("Tessaro Linkwarp"));
  QVERIFY(about.lbProdName->font().bold());
  // The version line must read "Version", three dotted numbers and "64-bit"; when it does not, the
  // actual text is printed.
  QVERIFY2(QRegularExpression(QStringLiteral("^Version \\d+\\.\\d+\\.\\d+ 64-bit$")).match(about.lbVerInfo->text()).hasMatch(),
           qPrintable(about.lbVerInfo->text()));
  QVERIFY(!about.lbLawInfo->text().isEmpty());
  QVERIFY(about.lbWebSite->font().underline());
  QCOMPARE(about.lbWebSite->cursor().shape(), Qt::PointingHandCursor);

  QList<QUrl> opened;
  QStringList reported;
  bool succeed = true;
  // The injected opener records each URL and returns succeed as its result, in place of the
  // system's URL opening; the reporter collects the messages the dialog would otherwise show.
  about.SetOpener([&](const QUrl& url) {
    opened << url;
    return succeed;
  });
  about.SetReporter([&](const QString& message) { reported << message; });
  about.show();
  QTest::mouseClick(about.lbWebSite, Qt::LeftButton);
  QCOMPARE(opened.size(), 1);
  // The web-site link points at the root path of its host.
  QCOMPARE(opened[0].path(), QStringLiteral("/"));
  QVERIFY(reported.isEmpty());
  // With the opener now failing, the contact link must report exactly one message that names the
  // URL it tried.
  succeed = false;
  QTest::mouseClick(about.lbContact, Qt::LeftButton);
  QCOMPARE(opened.size(), 2);
  QCOMPARE(opened[1].path(), QStringLiteral("/support/"));
  // Both links share one host and differ only in their path.
  QCOMPARE(opened[1].host(), opened[0].host());
  QCOMPARE(reported.size(), 1);
  QVERIFY(reported[0].contains(opened[1].toString()));
  about.btOK->click();
  QCOMPARE(about.result(), int(QDialog::Accepted));
}

void DialogTest::seedFieldIsTheRunsSeedAndTheReportFollowsTheStop() {
  FormRig rig(2);
  auto* report = rig.Find<QAction>("acRunReport");
  // The report action stays disabled until a run has stopped.
  QVERIFY(!report->isEnabled());  // no run has stopped yet
  WhenOpen<ui::TfmOptions>([](ui::TfmOptions& dialog) {
    QVERIFY(dialog.leSeed->text().isEmpty());
    dialog.leSeed->setText(QStringLiteral("4242"));
    dialog.mcOKCancel->btOK->click();
  });
  // The seed typed into the options becomes the controller's seed for the next Start.
  rig.Form().ShowOptions();
  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  QCOMPARE(rig.Form().Controller().Seed(), 4242ULL);
  QVERIFY(!report->isEnabled());  // while running there is no final report
  rig.Form().Stop();
  // Stopping the run enables the final report.
  QVERIFY(report->isEnabled());

  QTemporaryDir directory;
  QVERIFY(directory.isValid());
  const QString json = directory.filePath(QStringLiteral("report.jsonl"));
  const QString text = directory.filePath(QStringLiteral("report.txt"));
  bool shown = false;
  WhenOpen<ui::TfmRunReport>([&](ui::TfmRunReport& dialog) {
    shown = true;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Run Report"));
    QVERIFY2(dialog.mmReport->toPlainText().startsWith(QStringLiteral("Run report: seed 4242, ")),
             qPrintable(dialog.mmReport->toPlainText()));
    // The two paths differ only in extension, and the checks below expect a JSON line in the
    // .jsonl file and the report's plain text in the .txt file.
    dialog.SaveTo(json);
    dialog.SaveTo(text);
    dialog.btClose->click();
  });
  report->trigger();
  QVERIFY(shown);
  QFile saved(json);
  QVERIFY(saved.open(QIODevice::ReadOnly));
  // The JSON line begins with the type, the measured flag and the seed, in that order.
  QVERIFY(saved.readAll().startsWith(R"({"type":"report","measured":true,"seed":4242,)"));
  QFile table(text);
  QVERIFY(table.open(QIODevice::ReadOnly));
  QVERIFY(table.readAll().startsWith("Run report: seed 4242, "));

  // Emptied, the field lets each run draw its own seed again.
  WhenOpen<ui::TfmOptions>([](ui::TfmOptions& dialog) {
    // The field still shows the seed stored before, and clearing it stores an empty seed.
    QCOMPARE(dialog.leSeed->text(), QStringLiteral("4242"));
    dialog.leSeed->clear();
    dialog.mcOKCancel->btOK->click();
  });
  rig.Form().ShowOptions();
  WhenOpen<ui::TfmOptions>([](ui::TfmOptions& dialog) {
    // Reopening shows that the emptied field was stored rather than refilled; Cancel leaves it
    // that way.
    QVERIFY(dialog.leSeed->text().isEmpty());
    dialog.mcOKCancel->btCancel->click();
  });
  rig.Form().ShowOptions();
}

QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
