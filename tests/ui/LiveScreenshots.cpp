// The traffic graph and the effect chart with live traffic, for review: run by
// `scripts/screenshots --live` inside a network namespace where tsrdrv runs.
//
//   ui_live_screenshots OUTPUT_FOLDER ADAPTER SECONDS
//
// Opens the daemon (TSRDRV_SOCKET), starts an emulation on ADAPTER through a 10 Mbit/s limit with
// some latency, loss and duplication, prints "started" on its own line, lets the window's own timer
// sample the traffic the script sends for SECONDS, then saves the window with the graph as bars,
// polyline and columns, one minute back, and the effect chart. LINKWARP_THEME picks the palette.
#include <cstdio>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include "driverapi/TsrApi.h"
#include "engine/Engine.h"
#include "engine/ErrorMailbox.h"
#include "ui/EffectChart.h"
#include "ui/SimulatorForm.h"
#include "ui/Theme.h"

namespace {

bool Save(QWidget& window, const QString& path) {
  QCoreApplication::processEvents();
  const bool saved = window.grab().save(path);
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", qPrintable(path));
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  if (argc != 4) {
    std::fprintf(stderr, "usage: ui_live_screenshots OUTPUT_FOLDER ADAPTER SECONDS\n");
    return 2;
  }
  QFont font = QApplication::font();
  font.setPixelSize(12);
  QApplication::setFont(font);
  const bool dark = ui::DesktopPrefersDark();
  ui::ApplyTheme(application, dark);
  const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString adapter = QString::fromLocal8Bit(argv[2]);
  const int seconds = std::atoi(argv[3]);
  QDir().mkpath(folder);

  const std::unique_ptr<driverapi::TsrApi> driver = driverapi::TsrApi::OpenFilterDriver(L"TSRDRV");
  if (!driver->IsDriverLoaded()) {
    std::fprintf(stderr, "tsrdrv is not reachable\n");
    return 1;
  }
  bool ok = true;
  {
    engine::TErrorMailbox mailbox;
    engine::TEngine engine(*driver, mailbox.Sink());
    QStringList errors;
    ui::TFormHost host;
    host.Driver = driver.get();
    host.Engine = &engine;
    host.Mailbox = &mailbox;
    host.ReportError = [&errors](const QString& text) { errors << text; };
    ui::TSimulatorForm form(host, {});
    form.move(40, 40);
    form.show();
    (void)QTest::qWaitForWindowExposed(&form);
    form.resize(form.width() + 90, form.height() + 80);
    const auto find = [](const char* name) { return QString::fromLatin1(name); };
    auto* adapters = form.findChild<QComboBox*>(find("cmbInterface"));
    const int index = adapters->findText(adapter, Qt::MatchContains);
    if (index < 0) {
      std::fprintf(stderr, "no adapter %s in the list\n", qPrintable(adapter));
      return 1;
    }
    adapters->setCurrentIndex(index);
    auto* rates = form.findChild<QComboBox*>(find("cmbRates"));
    rates->setCurrentIndex(rates->findText(QStringLiteral("10 Mbps"), Qt::MatchStartsWith));
    form.findChild<QCheckBox*>(find("cbEnableLatency"))->click();
    for (auto* button : form.findChild<QGroupBox*>(find("rgDelaySettings"))->findChildren<QRadioButton*>())
      if (button->text() == QStringLiteral("Random")) button->click();
    form.findChild<QSpinBox*>(find("leDelayFrom"))->setValue(10);
    form.findChild<QSpinBox*>(find("leDelayTo"))->setValue(40);
    form.findChild<QCheckBox*>(find("cbEnableLoss"))->click();
    auto* loss = form.findChild<QSlider*>(find("tbPacketLoss"));
    loss->setValue(loss->maximum() / 200);
    form.findChild<QCheckBox*>(find("cbEnableDuplication"))->click();
    auto* duplication = form.findChild<QSlider*>(find("tbDuplication"));
    duplication->setValue(duplication->maximum() / 100);
    form.findChild<QAction*>(find("acEffectView"))->setChecked(true);

    form.Start();
    if (!form.Running()) {
      std::fprintf(stderr, "the emulation did not start: %s\n", qPrintable(errors.join("; ")));
      return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    // The window's own one-second timer samples the traffic meanwhile.
    QTest::qWait(seconds * 1000);

    const char* const types[] = {"bars", "polyline", "columns"};
    for (int type = 0; type < 3; ++type) {
      form.Preferences().GraphType = type;
      form.ApplyOptions();
      ok &= Save(form, QStringLiteral("%1/%2-live-graph-%3.png").arg(folder, theme, QLatin1String(types[type])));
    }
    form.Preferences().GraphType = 0;
    form.ApplyOptions();
    form.findChild<QAction*>(find("acGraphGoBack"))->trigger();
    ok &= Save(form, QStringLiteral("%1/%2-live-graph-step-back.png").arg(folder, theme));
    ok &= Save(form.EffectChart(), QStringLiteral("%1/%2-live-effect-chart.png").arg(folder, theme));
    form.Stop();
    if (!errors.isEmpty()) {
      std::fprintf(stderr, "%s\n", qPrintable(errors.join("\n")));
      ok = false;
    }
    driver->Close();
  }
  return ok ? 0 : 1;
}
