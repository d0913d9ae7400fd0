/*
 * Qt tests of the main window, each building its own FormRig on the simulated driver. They check
 * which actions are enabled with and without adapters, while running and with connections shown,
 * and the captions and enabling of the impairment controls. They also check that each enabled
 * section appears both in the engine's status and in its status panel, that a bad port list keeps
 * the previous one in force, and how the hot key behaves. Errors are checked through the rig's
 * Errors list instead of message boxes, and data-driven cases take their rows through QFETCH and
 * QTEST.
 */
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTableView>
#include <QTreeWidget>

#include "driverapi/Records.h"
#include "tests/selection/FrameBuilder.h"
#include "tests/ui/FormRig.h"
#include "ui/HotKey.h"
#include "ui/ImpairmentTabs.h"
#include "ui/StatusPanels.h"
#include "ui/Tooltip.h"

using ui_test::FormRig;

namespace {

bool Enabled(FormRig& rig, const char* action) { return rig.Find<QAction>(action)->isEnabled(); }

// As a user click does, also on a tab that is not in front.
void Click(QAbstractButton* button) { button->click(); }

// Takes the index-th radio button among all descendants of the named group box, in findChildren
// order; at() requires that index to exist.
QRadioButton* Radio(FormRig& rig, const char* groupBox, int index) {
  const auto buttons = rig.Find<QWidget>(groupBox)->findChildren<QRadioButton*>();
  return buttons.at(index);
}

}  // namespace

class FormTest : public QObject {
  Q_OBJECT

 private slots:
  void actionsWithoutAdapters();
  void actionsFollowRunningAndConnections();
  void graphOffsetLimitsTheStepActions();
  void startAndStopShowTheirCaptions();
  void percentCaptions_data();
  void percentCaptions();
  void fixedNumberCaptions();
  void berValueColourAndApply_data();
  void berValueColourAndApply();
  void burstEditsFollowLossType();
  void eachSectionReachesTheEngine_data();
  void eachSectionReachesTheEngine();
  void speedLimitLightsItsPanel();
  void badPortListKeepsThePreviousOne();
  void statisticsRowsStartAtZero();
  void hotKeyPressTogglesAndNotifies();
  void hotKeyWithoutX11IsReported();
  void ipv6ConnectionsCannotBeTerminated();
  void aVanishedAdapterStopsTheRunWithABox();
};

void FormTest::actionsWithoutAdapters() {
  // With no adapters, start, effect view and bridging are off while the remaining actions stay on.
  FormRig rig(0);
  QVERIFY(!Enabled(rig, "acStartStop"));
  QVERIFY(!Enabled(rig, "acEffectView"));
  QVERIFY(!Enabled(rig, "acBridging"));
  for (const char* always : {"acLoadProfile", "acSaveProfile", "acFilter", "acOptions", "acPresetParams", "acGroups",
                             "acShowConnections", "acGraphSave", "acHelp", "acWebSite", "acAbout"})
    QVERIFY2(Enabled(rig, always), always);
  // The checker exists from the window's creation to its closing, adapters or not.
  QVERIFY(Enabled(rig, "acCheckForUpdates"));
}

void FormTest::actionsFollowRunningAndConnections() {
  FormRig rig(2);
  // Rows are set before Start but only show once the connections list is switched on and the
  // refresh timer runs.
  rig.Rows = {ui_test::Connection(40000, 80), ui_test::Connection(40001, 443)};
  QVERIFY(Enabled(rig, "acStartStop"));
  QVERIFY(Enabled(rig, "acBridging"));
  QVERIFY(Enabled(rig, "acEffectView"));
  QVERIFY(!Enabled(rig, "acTerminateAll"));

  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  // Start must report nothing; any collected errors are joined into the failure message.
  QVERIFY2(rig.Errors.isEmpty(), qPrintable(rig.Errors.join('\n')));
  QVERIFY(Enabled(rig, "acStartStop"));
  QVERIFY(!Enabled(rig, "acBridging"));
  // The interface choice is locked while running.
  QVERIFY(!rig.Find<QComboBox>("cmbInterface")->isEnabled());

  // Connections hidden: the timer leaves the list alone and both terminate actions stay off. The
  // refresh timer keeps running; a shown list fills at its next turn.
  QVERIFY(!Enabled(rig, "acTerminateAll"));
  rig.Find<QAction>("acShowConnections")->setChecked(true);
  auto* view = rig.Find<QTableView>("lvConnections");
  // The refresh timer fills the list within three seconds, one row for each of the two entries in
  // Rows.
  QTRY_COMPARE_WITH_TIMEOUT(view->model()->rowCount(), 2, 3000);
  QVERIFY(Enabled(rig, "acTerminateAll"));
  QVERIFY(!Enabled(rig, "acTerminateConnection"));
  // Selecting a row enables terminating a single connection.
  view->selectRow(1);
  QVERIFY(Enabled(rig, "acTerminateConnection"));
  // The selection survives the next refresh, which rebuilds every row.
  rig.Rows.push_back(ui_test::Connection(40002, 22));
  QTRY_COMPARE_WITH_TIMEOUT(view->model()->rowCount(), 3, 3000);
  QVERIFY(Enabled(rig, "acTerminateConnection"));

  // Stopping empties the list and turns both terminate actions off.
  rig.Form().Stop();
  QCOMPARE(view->model()->rowCount(), 0);
  QVERIFY(!Enabled(rig, "acTerminateAll"));
  QVERIFY(!Enabled(rig, "acTerminateConnection"));
  QVERIFY(Enabled(rig, "acBridging"));
  QVERIFY(rig.Find<QComboBox>("cmbInterface")->isEnabled());

  rig.Find<QAction>("acShowConnections")->setChecked(false);
  // Unchecking the action hides the connections box again.
  QVERIFY(!rig.Find<QWidget>("gbConnections")->isVisibleTo(&rig.Form()));
}

void FormTest::graphOffsetLimitsTheStepActions() {
  FormRig rig;
  QVERIFY(Enabled(rig, "acGraphGoBack"));
  QVERIFY(!Enabled(rig, "acGraphGoForward"));
  int steps = 0;
  // Steps back until the action disables, with 100 as a guard so that the loop ends even if it
  // never does.
  while (Enabled(rig, "acGraphGoBack") && steps < 100) {
    rig.Find<QAction>("acGraphGoBack")->trigger();
    ++steps;
  }
  // Thirty steps reach 1800, so each step is 60; one step forward gives 1800 - 60 = 1740.
  QCOMPARE(steps, 30);
  QCOMPARE(rig.Form().GraphOffset(), 1800);
  QVERIFY(Enabled(rig, "acGraphGoForward"));
  rig.Find<QAction>("acGraphGoForward")->trigger();
  QCOMPARE(rig.Form().GraphOffset(), 1740);
  QVERIFY(Enabled(rig, "acGraphGoBack"));
}

void FormTest::startAndStopShowTheirCaptions() {
  FormRig rig;
  auto* action = rig.Find<QAction>("acStartStop");
  QCOMPARE(action->text(), QStringLiteral("&Start"));
  QCOMPARE(action->toolTip(), QStringLiteral("Start Operation"));
  action->trigger();
  QVERIFY(rig.Form().Running());
  QCOMPARE(action->text(), QStringLiteral("&Stop"));
  QCOMPARE(action->toolTip(), QStringLiteral("Stop Operation"));
  action->trigger();
  QVERIFY(!rig.Form().Running());
  QCOMPARE(action->text(), QStringLiteral("&Start"));
}

void FormTest::percentCaptions_data() {
  QTest::addColumn<int>("resolution");
  QTest::addColumn<int>("position");
  QTest::addColumn<QString>("loss");
  QTest::addColumn<QString>("duplication");
  QTest::addColumn<QString>("reordering");
  // The caption shows position divided by resolution, times 100. For example, 5 of 1000 is 0.5%
  // and 9999 of 10000 is 99.99%, while a full slider at 1000 shows one decimal, "100.0%".
  QTest::newRow("100 at 5") << 100 << 5 << "Loss 5% packets" << "Duplicate 5% packets" << "Reorder 5% packets";
  QTest::newRow("1000 at 5") << 1000 << 5 << "Loss 0.5% packets" << "Duplicate 0.5% packets" << "Reorder 0.5% packets";
  QTest::newRow("1000 at 1000") << 1000 << 1000 << "Loss 100.0% packets" << "Duplicate 100.0% packets"
                                << "Reorder 100.0% packets";
  QTest::newRow("10000 at 5") << 10000 << 5 << "Loss 0.05% packets" << "Duplicate 0.05% packets"
                              << "Reorder 0.05% packets";
  QTest::newRow("10000 at 9999") << 10000 << 9999 << "Loss 99.99% packets" << "Duplicate 99.99% packets"
                                 << "Reorder 99.99% packets";
}

void FormTest::percentCaptions() {
  QFETCH(int, resolution);
  QFETCH(int, position);
  FormRig rig;
  auto* tabs = rig.Find<ui::TImpairmentTabs>("PageControl");
  // All three sliders get the same resolution, and each is expected to sit at 1 after the change.
  tabs->SetResolutions(resolution, resolution, resolution);
  for (const char* bar : {"tbPacketLoss", "tbDuplication", "tbReordering"}) {
    QCOMPARE(rig.Find<QSlider>(bar)->maximum(), resolution);
    QCOMPARE(rig.Find<QSlider>(bar)->value(), 1);
    rig.Find<QSlider>(bar)->setValue(position);
  }
  QTEST(rig.Find<QLabel>("lbLossPercent")->text(), "loss");
  QTEST(rig.Find<QLabel>("lbDuplication")->text(), "duplication");
  QTEST(rig.Find<QLabel>("lbReordering")->text(), "reordering");
}

void FormTest::fixedNumberCaptions() {
  FormRig rig;
  Click(rig.Find<QCheckBox>("cbEnableLoss"));
  Click(Radio(rig, "rgLossType", 1));
  rig.Find<QSlider>("tbPacketLoss")->setValue(3);
  // With the second loss type the slider value counts packets and is shown as an ordinal.
  QCOMPARE(rig.Find<QLabel>("lbLossPercent")->text(), QStringLiteral("Lose every 3rd packet"));
  rig.Find<QSlider>("tbPacketLoss")->setValue(112);
  QCOMPARE(rig.Find<QLabel>("lbLossPercent")->text(), QStringLiteral("Lose every 112nd packet"));
  Click(Radio(rig, "rgLossType", 0));
  // Back on the first type the same 112 reads as a percentage: 112 of the default 1000 is 11.2%,
  // just as corruption 15 becomes 1.5% below.
  QCOMPARE(rig.Find<QLabel>("lbLossPercent")->text(), QStringLiteral("Loss 11.2% packets"));

  Click(rig.Find<QCheckBox>("cbEnableDuplication"));
  Click(Radio(rig, "rgDuplicationType", 1));
  rig.Find<QSlider>("tbDuplication")->setValue(1000);
  QCOMPARE(rig.Find<QLabel>("lbDuplication")->text(), QStringLiteral("Duplicate every 1000th packet"));
  rig.Find<QSlider>("tbCorruption")->setValue(15);
  QCOMPARE(rig.Find<QLabel>("lbCorruption")->text(), QStringLiteral("Corrupt 1.5% packets"));
  rig.Find<QSlider>("tbLatency")->setValue(40);
  QCOMPARE(rig.Find<QLabel>("lbApplyDelayOn")->text(), QStringLiteral("Simulate latency for 40% of packets"));
}

void FormTest::berValueColourAndApply_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  // Bit-rate counts are valid from 1 to 10000. A ratio of 0 or 1 is refused and 1E-7 is accepted.
  // With the percentage kind the edit is disabled and any text counts as valid.
  QTest::newRow("count 0") << "rbCorruptBitRate" << "0" << false;
  QTest::newRow("count 1") << "rbCorruptBitRate" << "1" << true;
  QTest::newRow("count 10000") << "rbCorruptBitRate" << "10000" << true;
  QTest::newRow("count 10001") << "rbCorruptBitRate" << "10001" << false;
  QTest::newRow("count text") << "rbCorruptBitRate" << "ten" << false;
  QTest::newRow("ratio 1E-7") << "rbCorruptBitRatio" << "1E-7" << true;
  QTest::newRow("ratio 0") << "rbCorruptBitRatio" << "0" << false;
  QTest::newRow("ratio 1") << "rbCorruptBitRatio" << "1" << false;
  QTest::newRow("percentage anything") << "rbCorruptPercent" << "x" << true;
}

void FormTest::berValueColourAndApply() {
  QFETCH(QString, kind);
  QFETCH(QString, text);
  QFETCH(bool, valid);
  FormRig rig;
  auto* tabs = rig.Find<ui::TImpairmentTabs>("PageControl");
  Click(rig.Find<QCheckBox>("cbCorruption"));
  Click(rig.Form().findChild<QRadioButton*>(kind));
  auto* edit = rig.Find<QLineEdit>("leCorruptBerValue");
  // The edit serves both bit kinds, while the unit box is enabled only for the rate.
  QCOMPARE(edit->isEnabled(), kind != "rbCorruptPercent");
  QCOMPARE(rig.Find<QComboBox>("cmbCorruptBerUnit")->isEnabled(), kind == "rbCorruptBitRate");
  QSignalSpy applies(tabs, &ui::TImpairmentTabs::applyRequested);
  edit->setText(text);
  // Invalid text paints the edit's base red; valid text requests exactly one apply, of the
  // corruption section.
  const bool red = edit->palette().color(QPalette::Base) == QColor(Qt::red);
  QCOMPARE(red, !valid);
  QCOMPARE(applies.count(), valid ? 1 : 0);
  if (valid) QCOMPARE(applies.at(0).at(0).value<engine::TSettingsSection>(), engine::ssCorruption);
  QVERIFY(rig.Errors.isEmpty());
}

void FormTest::burstEditsFollowLossType() {
  FormRig rig;
  auto* lo = rig.Find<QSpinBox>("leLossLo");
  auto* hi = rig.Find<QSpinBox>("leLossHi");
  // Burst bounds start disabled while loss is off and are enabled only for the first loss type.
  // Switching loss off disables the slider as well.
  QVERIFY(!lo->isEnabled());
  Click(rig.Find<QCheckBox>("cbEnableLoss"));
  QVERIFY(lo->isEnabled() && hi->isEnabled());
  Click(Radio(rig, "rgLossType", 1));
  QVERIFY(!lo->isEnabled() && !hi->isEnabled());
  QVERIFY(rig.Find<QSlider>("tbPacketLoss")->isEnabled());
  Click(Radio(rig, "rgLossType", 0));
  QVERIFY(lo->isEnabled() && hi->isEnabled());
  Click(rig.Find<QCheckBox>("cbEnableLoss"));
  QVERIFY(!lo->isEnabled() && !rig.Find<QSlider>("tbPacketLoss")->isEnabled());
}

void FormTest::eachSectionReachesTheEngine_data() {
  QTest::addColumn<QString>("check");
  QTest::addColumn<int>("panel");
  // Each row pairs a section's check box with the status panel it should light.
  QTest::newRow("latency") << "cbEnableLatency" << int(ui::TStatusPanels::spLatency);
  QTest::newRow("loss") << "cbEnableLoss" << int(ui::TStatusPanels::spLoss);
  QTest::newRow("duplication") << "cbEnableDuplication" << int(ui::TStatusPanels::spDuplication);
  QTest::newRow("reordering") << "cbEnableReordering" << int(ui::TStatusPanels::spReordering);
  QTest::newRow("corruption") << "cbCorruption" << int(ui::TStatusPanels::spCorruption);
  QTest::newRow("port blocking") << "cbBlocking" << int(ui::TStatusPanels::spBlocking);
  QTest::newRow("capture") << "cbEnableCapture" << int(ui::TStatusPanels::spCapture);
}

void FormTest::eachSectionReachesTheEngine() {
  QFETCH(QString, check);
  QFETCH(int, panel);
  FormRig rig;
  auto* panels = rig.Form().findChild<ui::TStatusPanels*>(QStringLiteral("StatusBar"));
  auto lit = [&] {
    std::vector<int> on;
    for (int i = 0; i < ui::TStatusPanels::kLitPanels; ++i)
      if (panels->Lit(static_cast<ui::TStatusPanels::Panel>(i))) on.push_back(i);
    return on;
  };
  QCOMPARE(lit(), std::vector<int>{});
  Click(rig.Form().findChild<QCheckBox*>(check));
  QCOMPARE(lit(), std::vector<int>{panel});
  // The panel reads what the engine holds, never the check box.
  const engine::TEmulationStatus status = rig.Form().Controller().Status();
  // Entries follow TStatusPanels::Panel order from index 0, since entry i is compared with i ==
  // panel. Capture has no engine flag, so the loop stops before spCapture.
  const bool inEngine[] = {status.FilterScope != 0, status.RateLimited, status.Latency, status.Loss,
                           status.Duplication, status.Reordering, status.Corruption, status.PortBlocking, false};
  for (int i = 0; i < ui::TStatusPanels::spCapture; ++i) QCOMPARE(inEngine[i], i == panel);
  Click(rig.Form().findChild<QCheckBox*>(check));
  QCOMPARE(lit(), std::vector<int>{});
  QVERIFY(rig.Errors.isEmpty());
}

void FormTest::speedLimitLightsItsPanel() {
  FormRig rig;
  auto* rates = rig.Find<QComboBox>("cmbRates");
  QCOMPARE(rates->currentText(), QStringLiteral("Unlimited"));
  QVERIFY(!rig.Form().Controller().Status().RateLimited);
  // What choosing an entry in the drop-down list does.
  auto choose = [rates](int index) {
    rates->setCurrentIndex(index);
    // setCurrentIndex alone does not emit activated, which Qt sends only on a user choice, so the
    // test emits it to reach the form's handler.
    emit rates->activated(index);
  };
  // Unlimited sorts first: its limits add up to nothing.
  QCOMPARE(rates->currentIndex(), 0);
  choose(1);
  QVERIFY(rates->currentText() != QStringLiteral("Unlimited"));
  QVERIFY(rig.Form().Controller().Status().RateLimited);
  choose(0);
  QCOMPARE(rates->currentText(), QStringLiteral("Unlimited"));
  QVERIFY(!rig.Form().Controller().Status().RateLimited);
}

void FormTest::badPortListKeepsThePreviousOne() {
  FormRig rig;
  Click(rig.Find<QCheckBox>("cbBlocking"));
  auto* list = rig.Find<QLineEdit>("leBlocking");
  list->setText(QStringLiteral("135-139"));
  QTest::keyClick(list, Qt::Key_Return);
  QVERIFY(rig.Errors.isEmpty());
  // 99999 is above the largest port, so the list is refused with one error and 135-139 stays in
  // force.
  list->setText(QStringLiteral("135-139, 99999"));
  QTest::keyClick(list, Qt::Key_Return);
  QCOMPARE(rig.Errors.size(), 1);
  QVERIFY(!rig.Errors.front().isEmpty());
  // Other applies go on with the list in force and do not repeat the message.
  rig.Form().ApplySettings(engine::ssAll);
  QCOMPARE(rig.Errors.size(), 1);

  // Frames show which list is in force: port 137 is blocked, port 80 passes and marks the end.
  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  const driverapi::AdapterHandle adapter = rig.Adapters.front();
  testing_frames::FrameLayout blocked, passing;
  blocked.dstPort = 137;
  passing.dstPort = 80;
  // Retried for up to five seconds, until Arrive accepts the frame after Start.
  QTRY_VERIFY_WITH_TIMEOUT(rig.Driver.Arrive(adapter, driverapi::PACKET_FLAG_ON_SEND, testing_frames::Build(blocked)), 5000);
  QVERIFY(rig.Driver.Arrive(adapter, driverapi::PACKET_FLAG_ON_SEND, testing_frames::Build(passing)));
  QTRY_VERIFY_WITH_TIMEOUT(!rig.Driver.SentToAdapter().empty(), 5000);
  const auto sent = rig.Driver.SentToAdapter();
  // Only the port-80 frame comes out, byte for byte: the frame to port 137 was dropped by the
  // 135-139 block list.
  QCOMPARE(sent.size(), std::size_t{1});
  QCOMPARE(sent.front().Bytes, testing_frames::Build(passing));
  rig.Form().Stop();
}

void FormTest::statisticsRowsStartAtZero() {
  FormRig rig;
  auto* list = rig.Find<QTreeWidget>("ListViewStats");
  const QStringList captions = {"Bytes Received / Sent", "Packets Dropped", "Packets Delayed",
                                "Packets Duplicated", "Packets Reordered", "Packets Corrupted"};
  QCOMPARE(list->topLevelItemCount(), captions.size());
  for (int i = 0; i < captions.size(); ++i) {
    QCOMPARE(list->topLevelItem(i)->text(0), captions[i]);
    // The first row pairs received with sent, so its zero value is "0 / 0".
    QCOMPARE(list->topLevelItem(i)->text(1), i == 0 ? QStringLiteral("0 / 0") : QStringLiteral("0"));
  }
}

void FormTest::hotKeyPressTogglesAndNotifies() {
  FormRig rig;
  auto* hotKey = rig.Form().findChild<ui::THotKey*>();
  QVERIFY(hotKey);
  QSignalSpy notes(&rig.Form(), &ui::TSimulatorForm::notified);
  // Emitting pressed stands for the key. Each press toggles the run, sets the last notification
  // and shows the tooltip, so two presses give two notified signals.
  emit hotKey->pressed();
  QVERIFY(rig.Form().Running());
  QCOMPARE(rig.Form().LastNotification(), QStringLiteral("Emulation Started"));
  auto* tip = rig.Form().findChild<ui::TfmTooltip*>(QStringLiteral("fmTooltip"));
  QVERIFY(tip && tip->isVisible() && tip->Msg() == QStringLiteral("Emulation Started"));
  QCOMPARE(tip->Title()->text(), QStringLiteral("Tessaro Linkwarp"));
  emit hotKey->pressed();
  QVERIFY(!rig.Form().Running());
  QCOMPARE(rig.Form().LastNotification(), QStringLiteral("Emulation Stopped"));
  QCOMPARE(notes.count(), 2);
  // Without an adapter the action is disabled: the press changes nothing but still tells so.
  FormRig empty(0);
  emit empty.Form().findChild<ui::THotKey*>()->pressed();
  QVERIFY(!empty.Form().Running());
  QCOMPARE(empty.Form().LastNotification(), QStringLiteral("Emulation Stopped"));
}

void FormTest::hotKeyWithoutX11IsReported() {
  // The offscreen platform has no X11 session, as a Wayland desktop has none.
  ui::THotKey hotKey;
  // Registration returns an error text on failure and leaves the key unregistered; registering 0
  // returns empty text.
  const QString failure = hotKey.Register(0x78 | ui::kHotkeyCtrl);
  QVERIFY(!failure.isEmpty());
  QVERIFY(!hotKey.Registered());
  QVERIFY(hotKey.Register(0).isEmpty());
}

void FormTest::ipv6ConnectionsCannotBeTerminated() {
  FormRig rig;
  rig.Rows = {ui_test::Connection(40000, 80, true), ui_test::Connection(40001, 81, true),
              ui_test::Connection(40002, 82, true)};
  rig.Find<QAction>("acShowConnections")->setChecked(true);
  rig.Form().Start();
  auto* view = rig.Find<QTableView>("lvConnections");
  QTRY_COMPARE_WITH_TIMEOUT(view->model()->rowCount(), 3, 3000);
  // Rows 0 and 2 are selected together, so terminating the selection gives one error per row, two
  // in all, and terminating all gives three.
  view->selectionModel()->select(view->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  view->selectionModel()->select(view->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  rig.Find<QAction>("acTerminateConnection")->trigger();
  QCOMPARE(rig.Errors, QStringList(2, QStringLiteral("IPv6 connections cannot be terminated")));
  rig.Errors.clear();
  rig.Find<QAction>("acTerminateAll")->trigger();
  QCOMPARE(rig.Errors.size(), 3);
  rig.Form().Stop();
}

void FormTest::aVanishedAdapterStopsTheRunWithABox() {
  FormRig rig;
  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  // Waits until the driver reports a nonzero mode for the adapter, so the run has reached it
  // before it is removed.
  QTRY_VERIFY_WITH_TIMEOUT(rig.Driver.Mode(rig.Adapters[0]) != 0, 5000);
  // The name is read before removal, since the expected message names the adapter as the combo box
  // showed it.
  const QString name = rig.Find<QComboBox>("cmbInterface")->currentText();
  rig.Driver.RemoveAdapter(rig.Adapters[0]);
  // The once-a-second timer finds it; the test does not wait for the second.
  rig.Form().Tick();
  QVERIFY(!rig.Form().Running());
  QCOMPARE(rig.Errors,
           QStringList(QStringLiteral("Adapter %1 disappeared during the emulation; the emulation has ended").arg(name)));
  // After the stop the interface choice is unlocked again.
  QVERIFY(rig.Find<QComboBox>("cmbInterface")->isEnabled());
}

QTEST_MAIN(FormTest)
#include "FormTest.moc"
