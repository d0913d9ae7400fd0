// Renders the main window on every tab, and with connections during a run, into PNG files for
// review: ui_screenshots OUTPUT_FOLDER. LINKWARP_THEME=light or dark picks the palette.
#include <arpa/inet.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include "tests/ui/FormRig.h"
#include "ui/Theme.h"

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
  return ok ? 0 : 1;
}
