// Renders the main window on every tab, with connections during a run, the traffic graph in its
// three types and one minute back, the effect chart, the options dialog, the hot-key note, the
// about box and the tool dialogs (rates, rate editor, presets, bridge, MAC lookup, "Update Found")
// into PNG files for review: ui_screenshots OUTPUT_FOLDER. LINKWARP_THEME=light or dark
// picks the palette.
//
// The window runs on the simulated driver. The effect chart shows what the engine's pipeline
// really did to frames handed to that driver; the graph is given a recorded-like series of twelve
// minutes (an idle start, a TCP upload through a 10 Mbit/s limit with its slow start and the dips
// after losses, a pause, then a download), which a live run would need in real time.
#include <arpa/inet.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QRandomGenerator>
#include <QSlider>
#include <QSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>
#include <QDir>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTreeWidget>

#include "tests/selection/FrameBuilder.h"
#include "tests/ui/FilterScreenshots.h"
#include "tests/ui/FormRig.h"
#include "ui/About.h"
#include "ui/Bridging.h"
#include "ui/IPEdit.h"
#include "ui/MacLookup.h"
#include "ui/OnlineUpdate.h"
#include "ui/Presets.h"
#include "ui/Rates.h"
#include "ui/RatesEdit.h"
#include "ui/EffectChart.h"
#include "ui/Histogram.h"
#include "ui/HotKey.h"
#include "ui/Options.h"
#include "ui/RunReport.h"
#include "ui/Theme.h"
#include "ui/Tooltip.h"

namespace {

bool Save(QWidget& window, const QString& path) {
  QCoreApplication::processEvents();
  const bool saved = window.grab().save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

netinfo::TcpRow Row(const char* local, int localPort, const char* remote, int remotePort, std::uint64_t inode) {
  netinfo::TcpRow row;
  row.LocalAddr = selection::TIPAddr::Create(inet_addr(local));
  row.RemoteAddr = selection::TIPAddr::Create(inet_addr(remote));
  row.LocalPort = htons(static_cast<std::uint16_t>(localPort));
  row.RemotePort = htons(static_cast<std::uint16_t>(remotePort));
  row.State = 5;
  row.Inode = inode;
  return row;
}

// Bytes per second through a 10 Mbit/s limit, oldest first: an idle start, a TCP upload with its
// slow start and a dip after each loss, a pause, then a download; the acknowledgements of each
// transfer come back at about 1/40 of its rate.
std::vector<std::pair<std::uint64_t, std::uint64_t>> TransferSeries() {
  QRandomGenerator random(16);  // the same picture on every run
  std::vector<std::pair<std::uint64_t, std::uint64_t>> series;
  const double limit = 10e6 / 8;
  double rate = 0;
  for (int second = 0; second < 720; ++second) {
    const bool upload = second >= 40 && second < 400;
    const bool download = second >= 430;
    if (!upload && !download) {
      rate = 0;
      series.emplace_back(random.bounded(200, 900), random.bounded(150, 700));
      continue;
    }
    rate = rate == 0 ? limit * 0.08 : std::min(rate * (rate < limit * 0.6 ? 2.0 : 1.03), limit * 0.97);
    if (second % 37 == 0) rate *= 0.55;  // a loss halves the window
    const double data = rate * (0.97 + 0.03 * random.generateDouble());
    const auto acks = static_cast<std::uint64_t>(data / 40 + random.bounded(500));
    if (upload)
      series.emplace_back(acks, static_cast<std::uint64_t>(data));
    else
      series.emplace_back(static_cast<std::uint64_t>(data), acks);
  }
  return series;
}

bool SaveWindow(QWidget& window, const QString& path) {
  window.show();
  (void)QTest::qWaitForWindowExposed(&window);
  return Save(window, path);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  QFont font = QApplication::font();
  font.setPixelSize(12);
  QApplication::setFont(font);
  const bool dark = ui::DesktopPrefersDark();
  ui::ApplyTheme(application, dark);
  const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);

  ui_test::FormRig rig(2, {}, nullptr, {"lwdemo0", "eth0"});
  ui::TSimulatorForm& form = rig.Form();
  form.move(40, 40);
  (void)QTest::qWaitForWindowExposed(&form);
  auto* tabs = rig.Find<QTabWidget>("PageControl");
  // Some settings switched on, so enabled controls and lit panels show too.
  rig.Find<QCheckBox>("cbEnableLatency")->click();
  rig.Find<QCheckBox>("cbEnableLoss")->click();
  rig.Find<QLineEdit>("leBlocking")->setText(QStringLiteral("135-139, u161, t445"));
  bool ok = true;
  for (int tab = 0; tab < tabs->count(); ++tab) {
    tabs->setCurrentIndex(tab);
    const QString name = tabs->tabText(tab).toLower().replace(' ', '-');
    ok &= Save(form, QStringLiteral("%1/%2-tab%3-%4.png").arg(folder, theme).arg(tab + 1).arg(name));
  }

  const auto self = static_cast<std::uint32_t>(::getpid());
  rig.Owners = {{101, self}, {102, self}, {103, 0}};
  rig.Rows = {Row("10.77.1.1", 40122, "10.77.1.2", 443, 101), Row("10.77.1.1", 40124, "10.77.1.2", 22, 102),
              Row("10.77.1.1", 51000, "10.77.1.2", 8080, 103)};
  tabs->setCurrentIndex(0);
  // With every panel shown a user makes the window taller than its design size.
  form.resize(form.width() + 90, form.height() + 170);
  rig.Find<QAction>("acShowConnections")->setChecked(true);
  form.Start();
  auto* view = rig.Find<QTableView>("lvConnections");
  if (!QTest::qWaitFor([&] { return view->model()->rowCount() == 3; }, 5000)) {
    std::fprintf(stderr, "the connection list did not fill: %s\n", qPrintable(rig.Errors.join("; ")));
    ok = false;
  }
  view->selectRow(1);
  ok &= Save(form, QStringLiteral("%1/%2-running-connections.png").arg(folder, theme));
  form.Stop();

  // The effect chart: latency 100 to 500 ms, loss and duplication, on frames both ways.
  rig.Find<QAction>("acShowConnections")->setChecked(false);
  rig.Find<QAction>("acEffectView")->setChecked(true);
  rig.Find<QCheckBox>("cbEnableDuplication")->click();
  auto* rates = rig.Find<QComboBox>("cmbRates");
  rates->setCurrentIndex(rates->findText(QStringLiteral("10 Mbps"), Qt::MatchStartsWith));
  for (auto* button : rig.Find<QGroupBox>("rgDelaySettings")->findChildren<QRadioButton*>())
    if (button->text() == QStringLiteral("Random")) button->click();
  rig.Find<QSpinBox>("leDelayFrom")->setValue(20);
  rig.Find<QSpinBox>("leDelayTo")->setValue(300);
  auto* loss = rig.Find<QSlider>("tbPacketLoss");
  loss->setValue(loss->maximum() / 12);
  auto* duplication = rig.Find<QSlider>("tbDuplication");
  duplication->setValue(duplication->maximum() / 20);
  form.Start();
  testing_frames::FrameLayout layout;
  layout.payload = 1200;
  const std::vector<std::uint8_t> frame = testing_frames::Build(layout);
  // The reader hooks the adapter just after the start: the first frame waits for that.
  driverapi::AdapterHandle hooked = 0;
  (void)QTest::qWaitFor([&] {
    for (driverapi::AdapterHandle adapter : rig.Adapters)
      if (rig.Driver.Arrive(adapter, driverapi::PACKET_FLAG_ON_SEND, frame)) hooked = adapter;
    return hooked != 0;
  }, 5000);
  int arrived = hooked != 0 ? 1 : 0;
  for (int i = 1; hooked != 0 && i < 900; ++i)
    arrived += rig.Driver.Arrive(hooked, i % 3 ? driverapi::PACKET_FLAG_ON_SEND : driverapi::PACKET_FLAG_ON_RECEIVE, frame);
  engine::TEffectRing::Snapshot effects{};
  if (arrived == 0 || !QTest::qWaitFor([&] { return form.Controller().EffectSnapshot(effects) >= arrived * 9 / 10; }, 15000)) {
    std::fprintf(stderr, "the effect ring did not fill (%d frames arrived)\n", arrived);
    ok = false;
  }
  form.Stop();
  {
    // The report of that run, as View > Run Report shows it after the stop.
    ui::TfmRunReport report(&form, form.Controller().FidelityReport());
    report.resize(report.sizeHint().expandedTo(QSize(760, 560)));
    ok &= SaveWindow(report, QStringLiteral("%1/%2-run-report.png").arg(folder, theme));
    report.hide();
  }

  // The graph, fed a series as the window's second timer would.
  ui::THistogram& graph = form.Graph();
  graph.ClearHistory();
  for (const auto& [incoming, outgoing] : TransferSeries()) graph.AddSample(incoming, outgoing);
  const char* const types[] = {"bars", "polyline", "columns"};
  for (int type = 0; type < 3; ++type) {
    form.Preferences().GraphType = type;
    form.ApplyOptions();
    ok &= Save(form, QStringLiteral("%1/%2-graph-%3.png").arg(folder, theme, QLatin1String(types[type])));
  }
  form.Preferences().GraphType = 0;
  form.ApplyOptions();
  rig.Find<QAction>("acGraphGoBack")->trigger();
  ok &= Save(form, QStringLiteral("%1/%2-graph-step-back.png").arg(folder, theme));
  rig.Find<QAction>("acGraphGoForward")->trigger();
  ok &= Save(form.EffectChart(), QStringLiteral("%1/%2-effect-chart.png").arg(folder, theme));

  ui::TfmOptions options(&form);
  ui::TOptionValues values;
  values.GraphUnit = 1;
  values.AutoScale = false;
  values.ScaleText = QStringLiteral("1250000");
  values.Hotkey = ui::kHotkeyCtrl | ui::kHotkeyAlt | 0x53;  // Ctrl+Alt+S
  options.SetValues(values);
  ok &= SaveWindow(options, QStringLiteral("%1/%2-options.png").arg(folder, theme));
  options.hide();
  ui::TfmTooltip note(QStringLiteral("Tessaro Linkwarp"), QStringLiteral("Emulation Started"));
  note.setAttribute(Qt::WA_DeleteOnClose, false);
  ok &= SaveWindow(note, QStringLiteral("%1/%2-tooltip.png").arg(folder, theme));
  note.hide();
  ui::TfmAbout about(&form);
  ok &= SaveWindow(about, QStringLiteral("%1/%2-about.png").arg(folder, theme));
  about.hide();
  ok &= ui_test::SaveFilterDialogs(form, folder, theme);

  // The tool dialogs, each as a user meets it: a rate of one's own in the list, a row chosen.
  config::TShapingRateTable rateTable = form.Rates();
  rateTable.Add(config::TShapingRate("Office uplink", "2000000:512000"));
  ui::TfmRates ratesDialog(&form, rateTable);
  ratesDialog.show();
  ratesDialog.SelectRow(rateTable.IndexOfName("Office uplink"));
  ok &= SaveWindow(ratesDialog, QStringLiteral("%1/%2-rates.png").arg(folder, theme));
  ratesDialog.hide();
  ui::TfmRatesEdit rateEditor(&form, QStringLiteral("Edit"));
  rateEditor.SetValues(QStringLiteral("Office uplink"), QStringLiteral("2000000:512000"));
  ok &= SaveWindow(rateEditor, QStringLiteral("%1/%2-rates-edit.png").arg(folder, theme));
  rateEditor.hide();
  ui::TfmPresets presets(&form);
  presets.lvPreset->setCurrentItem(presets.lvPreset->topLevelItem(3));
  ok &= SaveWindow(presets, QStringLiteral("%1/%2-presets.png").arg(folder, theme));
  presets.hide();
  driverapi::AdapterList adapters{};
  const std::vector<netinfo::AdapterItem> items =
      netinfo::BuildAdapterItems(rig.Driver, adapters, {});
  std::vector<netinfo::AdapterItem> named = items;
  const char* const names[] = {"lwdemo0", "eth0"};
  for (std::size_t i = 0; i < named.size() && i < 2; ++i) named[i].Text = names[i];
  config::TBridgePreferences bridge;
  bridge.Enabled = true;
  std::snprintf(bridge.AdapterA.data(), bridge.AdapterA.size(), "%s", adapters.Names[0]);
  std::snprintf(bridge.AdapterB.data(), bridge.AdapterB.size(), "%s", adapters.Names[1]);
  ui::TfmBridging bridging(&form, named, adapters, bridge);
  ok &= SaveWindow(bridging, QStringLiteral("%1/%2-bridging.png").arg(folder, theme));
  bridging.hide();
  ui::TfmMacLookup lookup(&form);
  lookup.edIPAddr->SetAddr(0x0A4D0102);  // 10.77.1.2
  ok &= SaveWindow(lookup, QStringLiteral("%1/%2-mac-lookup.png").arg(folder, theme));
  lookup.hide();
  ui::TfmUpdateFound found(&form, QStringLiteral("0.2"), ui::ProductVersion());
  ok &= SaveWindow(found, QStringLiteral("%1/%2-update-found.png").arg(folder, theme));
  found.hide();
  return ok ? 0 : 1;
}
