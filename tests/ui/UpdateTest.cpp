// The update check against a tiny HTTP server on 127.0.0.1 that the test runs: each result shown
// on the window's thread with its own box, the site taken from the settings, and a check still
// running when the window closes.
#include <QtTest>

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "config/Preferences.h"
#include "platform/SettingsStore.h"
#include "tests/ui/FormRig.h"
#include "tests/update/VersionServer.h"
#include "ui/About.h"
#include "ui/OnlineUpdate.h"

using ui_test::FormRig;
using update_test::VersionServer;

namespace {

// What was shown: "information", "error" or "found", the caption and the text.
struct Shown {
  // Kind is "information" for a box with the Information icon, "error" for Critical, "other" for
  // any other icon, and "found" for the update dialog; Text is the box text or the dialog's
  // lbText.
  QString Kind;
  QString Caption;
  QString Text;
};

// Closes every box and "Update Found" dialog as soon as it is open and records what it showed.
class BoxCatcher {
 public:
  // The timer fires every 5 ms on the thread that builds the catcher, so it runs inside the nested
  // loop of a box's exec and closes the box while the code under test waits there; each test
  // creates the catcher before starting the check.
  BoxCatcher() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
    timer_.start();
  }
  // Appended in the order the boxes were seen; tests that expect one result check that the size is
  // 1, so a second box fails them.
  QList<Shown> Seen;
  // What the "Update Found" dialog showed besides its caption: the lines and the button.
  QStringList FoundLines;
  // Pressed in the "Update Found" dialog instead of closing it.
  bool PressDownload = false;

 private:
  // Only the topmost modal widget is looked at; a modal window of any other type is left open and
  // recorded nowhere.
  void Look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      const QString kind = box->icon() == QMessageBox::Information ? QStringLiteral("information")
                           : box->icon() == QMessageBox::Critical  ? QStringLiteral("error")
                                                                   : QStringLiteral("other");
      Seen.append({kind, box->windowTitle(), box->text()});
      // done(0) ends the box's exec, so the code that opened it carries on.
      box->done(0);
    } else if (auto* found = qobject_cast<ui::TfmUpdateFound*>(modal)) {
      Seen.append({QStringLiteral("found"), found->windowTitle(), found->lbText->text()});
      FoundLines = {found->lbRemote->text(), found->lbLocal->text(), found->btGetUpdate->text()};
      // The remote version comes straight from the server's body, so with plain text format a body
      // such as "<b>2.0</b>" is not rendered as mark-up.
      QVERIFY(found->lbRemote->textFormat() == Qt::PlainText);
      // Clicking the button goes through the checker's opener, which downloadOpensTheDownloadPage
      // replaces so nothing really opens.
      if (PressDownload) {
        found->btGetUpdate->click();
      } else {
        found->reject();
      }
    }
  }
  QTimer timer_;
};

}  // namespace

class UpdateTest : public QObject {
  Q_OBJECT

 private slots:
  void resultsAgainstALocalServer_data();
  void resultsAgainstALocalServer();
  void downloadOpensTheDownloadPage();
  void windowAsksTheSiteOfItsSettings();
  void siteOverPlainHttpElsewhereIsNotTaken();
  void closingTheWindowEndsARunningCheck();
};

// Each row gives the server's status and body, whether to point the checker at a closed port
// instead, the local version, the silent flag, the expected checkHandled result, the kind of box
// expected (empty for none) and its text; row names begin with that result.
void UpdateTest::resultsAgainstALocalServer_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("body");
  QTest::addColumn<bool>("down");
  QTest::addColumn<QString>("local");
  QTest::addColumn<bool>("silent");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("kind");  // empty: nothing shown
  QTest::addColumn<QString>("text");
  const QString same = QStringLiteral("No new version is available at this time. You are using the latest version.");
  const QString remote = QStringLiteral("Unable to read remote version information");
  const QString found = QStringLiteral("New version of Tessaro Linkwarp is available!");
  // Versions are compared without regard to letter case, so "0.1B" against "0.1b" gives 0.
  QTest::newRow("0 same version in other letter case") << 200 << "0.1B" << false << "0.1b" << false << 0 << "information" << same;
  // The trailing CR LF is dropped before comparing, so this still gives 0.
  QTest::newRow("0 trailing line break") << 200 << "0.1b\r\n" << false << "0.1b" << false << 0 << "information" << same;
  // A silent check shows no box when the version is the same.
  QTest::newRow("0 silent") << 200 << "0.1b" << false << "0.1b" << true << 0 << "" << "";
  QTest::newRow("1 new version") << 200 << "0.2\n" << false << "0.1b" << false << 1 << "found" << found;
  // A found update is shown even in a silent check.
  QTest::newRow("1 silent still shows") << 200 << "0.2" << false << "0.1b" << true << 1 << "found" << found;
  QTest::newRow("2 local unreadable") << 200 << "0.1" << false << "" << false << 2 << "error"
                                      << "Unable to read local version information";
  QTest::newRow("3 empty body") << 200 << "" << false << "0.1b" << false << 3 << "error" << remote;
  // A 404 counts as unreadable remote information even though it has a body.
  QTest::newRow("3 error status page") << 404 << "<html><b>Not Found</b></html>" << false << "0.1b" << false << 3
                                       << "error" << remote;
  // A silent check also shows no box for result 3.
  QTest::newRow("3 silent") << 503 << "busy" << false << "0.1b" << true << 3 << "" << "";
  QTest::newRow("4 server down") << 200 << "0.1b" << true << "0.1b" << false << 4 << "error"
                                 << "Unexpected exception occured";
}

// Runs one row: starts the server with the row's answer, checks once, waits for checkHandled and
// then compares the result, the running count, the day of the last check and the single box shown.
void UpdateTest::resultsAgainstALocalServer() {
  QFETCH(int, status);
  QFETCH(QString, body);
  QFETCH(bool, down);
  QFETCH(QString, local);
  QFETCH(bool, silent);
  QFETCH(int, result);
  QFETCH(QString, kind);
  QFETCH(QString, text);
  VersionServer server;
  server.Answer(status, body.toStdString());
  // With down set the server still runs, but the checker asks a port where nothing listens, so the
  // connection fails and gives result 4.
  const std::string site = down ? "http://127.0.0.1:" + std::to_string(update_test::ClosedPort()) : server.Site();
  QWidget window;
  window.show();
  ui::TOnlineUpdate checker(&window, QString::fromStdString(update::VersionAddress(site)),
                            QString::fromStdString(update::DownloadAddress(site)), local);
  // Before any check, LastCheck is 0.
  QCOMPARE(checker.LastCheck(), 0);
  BoxCatcher boxes;
  // checkHandled carries the result code as its first argument.
  QSignalSpy handled(&checker, &ui::TOnlineUpdate::checkHandled);
  checker.CheckNow(silent);
  // wait spins the event loop, which both drives the catcher's timer and lets the result reach the
  // window's thread.
  QVERIFY(handled.wait(30000));
  QCOMPARE(handled.first().first().toInt(), result);
  QCOMPARE(checker.RunningChecks(), 0);
  // LastCheck becomes today's Julian day for every row, failures included.
  QCOMPARE(checker.LastCheck(), QDate::currentDate().toJulianDay());
  if (kind.isEmpty()) {
    QVERIFY(boxes.Seen.isEmpty());
    return;
  }
  QCOMPARE(boxes.Seen.size(), 1);
  QCOMPARE(boxes.Seen[0].Kind, kind);
  QCOMPARE(boxes.Seen[0].Text, text);
  if (kind == QStringLiteral("found")) {
    QCOMPARE(boxes.Seen[0].Caption, QStringLiteral("Update Found"));
    // The dialog lists the remote version with the line break of "0.2\n" removed, the local
    // version and the button text.
    QCOMPARE(boxes.FoundLines, (QStringList{QStringLiteral("New version: 0.2"), QStringLiteral("Your version: 0.1b"),
                                            QStringLiteral("Download Now")}));
  } else {
    // The same-version and error boxes carry the product caption, not the dialog's "Update Found".
    QCOMPARE(boxes.Seen[0].Caption, QStringLiteral("Tessaro Linkwarp"));
  }
}

// Presses the download button in the found dialog and checks that the opener receives the download
// address built from the site.
void UpdateTest::downloadOpensTheDownloadPage() {
  VersionServer server;
  server.Answer(200, "<b>2.0</b>");
  QWidget window;
  window.show();
  ui::TOnlineUpdate checker(&window, QString::fromStdString(update::VersionAddress(server.Site())),
                            QString::fromStdString(update::DownloadAddress(server.Site())), QStringLiteral("0.1"));
  QList<QUrl> opened;
  // The opener records the URL instead of opening it; returning true reports that opening worked.
  checker.SetOpener([&](const QUrl& url) {
    opened << url;
    return true;
  });
  BoxCatcher boxes;
  boxes.PressDownload = true;
  QSignalSpy handled(&checker, &ui::TOnlineUpdate::checkHandled);
  checker.CheckNow(false);
  QVERIFY(handled.wait(30000));
  // The download page is DownloadAddress of the site: the site followed by "/products/linkwarp/".
  QCOMPARE(opened, QList<QUrl>{QUrl(QString::fromStdString(server.Site() + "/products/linkwarp/"))});
  // The page's mark-up is shown as the text it is.
  QCOMPARE(boxes.FoundLines.value(0), QStringLiteral("New version: <b>2.0</b>"));
  // The click opens the page without showing a further box.
  QCOMPARE(boxes.Seen.size(), 1);
}

// The server answers with the product's own version plus a line break, so the check ends with
// result 0.
void UpdateTest::windowAsksTheSiteOfItsSettings() {
  VersionServer server;
  server.Answer(200, ui::ProductVersion().toStdString() + "\n");
  QTemporaryDir folder;
  platform::SettingsStore store(folder.filePath(QStringLiteral("settings")).toStdString());
  // The site goes into the Global section under the preferences key as UpdateSite, where the form
  // that FormRig builds from this store reads it.
  store.WriteString(std::string(config::kPreferencesKey) + "\\Global", "UpdateSite", server.Site());
  FormRig rig(1, {}, &store);
  auto* action = rig.Find<QAction>("acCheckForUpdates");
  QVERIFY(action->isEnabled());
  ui::TOnlineUpdate* checker = rig.Form().UpdateChecker();
  QVERIFY(checker != nullptr);
  BoxCatcher boxes;
  QSignalSpy handled(checker, &ui::TOnlineUpdate::checkHandled);
  action->trigger();
  QVERIFY(handled.wait(30000));
  // Result 0 is the same version.
  QCOMPARE(handled.first().first().toInt(), 0);
  QCOMPARE(boxes.Seen.size(), 1);
  QCOMPARE(boxes.Seen[0].Kind, QStringLiteral("information"));
  const std::vector<std::string> requests = server.Requests();
  QCOMPARE(requests.size(), std::size_t{1});
  // Only the prefix is compared because the random number differs on each request; the query
  // carries the product version.
  const QString expected = QStringLiteral("GET /products/linkwarp/version.txt?ver=%1&random=").arg(ui::ProductVersion());
  QVERIFY2(QString::fromStdString(requests[0]).startsWith(expected), requests[0].c_str());
}

// A plain-http site on another host is ignored and the default https site stays; an https mirror
// is taken.
void UpdateTest::siteOverPlainHttpElsewhereIsNotTaken() {
  FormRig defaults;
  QCOMPARE(defaults.Form().UpdateChecker()->VersionUrl(),
           QStringLiteral("https://linkwarp.tessaro.example/products/linkwarp/version.txt"));
  QCOMPARE(defaults.Form().UpdateChecker()->DownloadUrl(), QStringLiteral("https://linkwarp.tessaro.example/products/linkwarp/"));
  QTemporaryDir folder;
  platform::SettingsStore store(folder.filePath(QStringLiteral("settings")).toStdString());
  // Refused because plain http is accepted only for the loopback, so the next form still uses the
  // default site.
  store.WriteString(std::string(config::kPreferencesKey) + "\\Global", "UpdateSite", "http://mirror.tessaro.example");
  FormRig rig(1, {}, &store);
  QCOMPARE(rig.Form().UpdateChecker()->VersionUrl(),
           QStringLiteral("https://linkwarp.tessaro.example/products/linkwarp/version.txt"));
  // The trailing slash does not lead to a doubled slash in the version address.
  store.WriteString(std::string(config::kPreferencesKey) + "\\Global", "UpdateSite", "https://mirror.tessaro.example/");
  FormRig mirrored(1, {}, &store);
  QCOMPARE(mirrored.Form().UpdateChecker()->VersionUrl(),
           QStringLiteral("https://mirror.tessaro.example/products/linkwarp/version.txt"));
}

// A check still waiting for its answer when the window closes ends with the window: the checker
// goes, the action is disabled and no box appears.
void UpdateTest::closingTheWindowEndsARunningCheck() {
  VersionServer server;
  // The server reads the request and never answers, so the check stays running.
  server.Stall();
  QTemporaryDir folder;
  platform::SettingsStore store(folder.filePath(QStringLiteral("settings")).toStdString());
  store.WriteString(std::string(config::kPreferencesKey) + "\\Global", "UpdateSite", server.Site());
  FormRig rig(1, {}, &store);
  // The QPointer turns null once the checker is deleted, which lets the test wait for that.
  QPointer<ui::TOnlineUpdate> checker = rig.Form().UpdateChecker();
  BoxCatcher boxes;
  rig.Find<QAction>("acCheckForUpdates")->trigger();
  // Waits until the request has reached the server, so the check is really in flight before
  // closing.
  QTRY_COMPARE_WITH_TIMEOUT(server.Requests().size(), std::size_t{1}, 10000);
  QCOMPARE(checker->RunningChecks(), 1);
  rig.Form().close();
  QVERIFY(rig.Form().ClosedAlready());
  QVERIFY(rig.Form().UpdateChecker() == nullptr);
  // With no checker left, updating the actions disables the check action.
  rig.Form().UpdateActions();
  QVERIFY(!rig.Find<QAction>("acCheckForUpdates")->isEnabled());
  // The checker goes at the next turn of the event loop, its check already ended and joined.
  QTRY_VERIFY(checker.isNull());
  // One more pass through the event loop gives any result still queued from the ended check the
  // chance to show a box; none may.
  QCoreApplication::processEvents();
  QVERIFY(boxes.Seen.isEmpty());
}

QTEST_MAIN(UpdateTest)
#include "UpdateTest.moc"
