/*
 * Tests the single-instance machinery: claiming the instance lock and socket in a fresh directory,
 * a second process handing its command line to the running window, and how that window acts on the
 * words it gets. A SecondInstance sends from a thread, while the test thread keeps the window's
 * event loop running through the QTRY macros, which is what lets the window answer. The last two
 * tests run the whole program start through RunWindow with a supplied environment.
 */
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

#include "platform/SingleInstance.h"
#include "tests/ui/FormRig.h"
#include "ui/CommandLine.h"
#include "ui/Program.h"

using ui_test::FormRig;

namespace {

// A second process's hand-over, made from a thread because it waits for the window's answer.
class SecondInstance {
 public:
  // The thread starts in the initializer list. thread_ is declared last so both flags exist before
  // it runs, and the destructor's join makes leaving a scope wait for the hand-over to finish.
  SecondInstance(const QStringList& arguments, const std::string& directory)
      : thread_([this, arguments, directory] {
          handed_ = ui::HandOverToRunning(arguments, directory);
          done_ = true;
        }) {}
  ~SecondInstance() { thread_.join(); }
  bool Done() const { return done_; }
  bool Handed() const { return handed_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> handed_{false};
  std::thread thread_;  // last: it uses the flags above
};

// Writes a profile with the given impairments switched on, through the window's own saving.
QString WriteProfile(const QString& path, const QStringList& checks) {
  // The checkboxes are found by object name and clicked, so the form's own handlers set the
  // impairments before it saves.
  FormRig rig;
  for (const QString& check : checks) rig.Form().findChild<QCheckBox*>(check)->click();
  rig.Form().SaveProfileFile(path);
  return path;
}

}  // namespace

class InstanceTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test gets a new temporary directory, so lock and socket files never carry over from one
  // test to the next.
  void init() {
    directory_ = std::make_unique<QTemporaryDir>();
    QVERIFY(directory_->isValid());
  }
  void lockIsHeldByOneInstanceAtATime();
  void staleSocketAndLockAreTakenOver();
  void noArgumentsBringsTheInstanceToFront();
  void quitInCapitalsClosesTheInstance();
  void twoProfilesLoadAndApplyWithoutStarting();
  void runtimeWordSetsTheLimit();
  void runtimeThenProfileStartsAndStopsAfterTheLimit();
  void profileThenRuntimeSetsNoLimit();
  void hiddenWindowStaysHiddenAndAnswers();
  void refusedDriverMakesNoWindow();

 private:
  std::string Dir() const { return directory_->path().toStdString(); }
  std::unique_ptr<QTemporaryDir> directory_;
};

void InstanceTest::lockIsHeldByOneInstanceAtATime() {
  auto first = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  QVERIFY(first.has_value());
  // While the first claim is held, a second claim yields an empty optional.
  QVERIFY(!platform::InstanceServer::Claim(Dir(), ui::kInstanceName).has_value());
  first.reset();
  // Releasing the claim removes its socket file, and the lock can then be claimed again.
  QVERIFY(!QFile::exists(directory_->filePath("TSimulatorForm.sock")));
  QVERIFY(platform::InstanceServer::Claim(Dir(), ui::kInstanceName).has_value());
}

void InstanceTest::staleSocketAndLockAreTakenOver() {
  // What a killed instance leaves: the lock file (its lock died with it) and a socket file that
  // nobody listens on.
  QFile lock(directory_->filePath("TSimulatorForm.lock"));
  QVERIFY(lock.open(QIODevice::WriteOnly));
  lock.close();
  const std::string socketPath = Dir() + "/TSimulatorForm.sock";
  // Binding a Unix socket creates its file; closing it without listening leaves a path that
  // refuses connections.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most the size less one keeps the zeroed last byte as the terminator.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // With nobody listening, the hand-over returns false.
  QVERIFY(!ui::HandOverToRunning({"linkwarp"}, Dir()));

  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  QVERIFY(server.has_value());
  FormRig rig;
  ui::ListenForHandOvers(*server, rig.Form());
  // This hand-over reaches the form only if the new claim replaced the stale files.
  SecondInstance second({"linkwarp", "-runtime:7"}, Dir());
  QTRY_VERIFY_WITH_TIMEOUT(second.Done(), 5000);
  QVERIFY(second.Handed());
  QCOMPARE(rig.Form().RunTimeLimit(), 7);
}

void InstanceTest::noArgumentsBringsTheInstanceToFront() {
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  FormRig rig;
  ui::ListenForHandOvers(*server, rig.Form());
  QWidget other;
  other.show();
  other.activateWindow();
  // Another window is made active first, so any later activation of the form can only come from
  // the bare hand-over.
  QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), &other, 3000);
  SecondInstance second({"linkwarp"}, Dir());
  QTRY_VERIFY_WITH_TIMEOUT(second.Done(), 5000);
  QVERIFY(second.Handed());
  QTRY_COMPARE_WITH_TIMEOUT(QApplication::activeWindow(), static_cast<QWidget*>(&rig.Form()), 3000);
  // A hand-over without words only raises the window; it does not close it.
  QVERIFY(!rig.Form().ClosedAlready());
}

void InstanceTest::quitInCapitalsClosesTheInstance() {
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  platform::SettingsStore store(Dir() + "/settings");
  FormRig rig(1, {}, &store);
  ui::ListenForHandOvers(*server, rig.Form());
  rig.Form().Start();
  QVERIFY(rig.Form().Running());
  // The switch is matched whatever its case.
  SecondInstance second({"linkwarp", "-QUIT"}, Dir());
  QTRY_VERIFY_WITH_TIMEOUT(second.Done(), 5000);
  QVERIFY(rig.Form().ClosedAlready());
  QVERIFY(!rig.Form().Running());
  // Closing saved the settings and the stored profile into the store's file.
  const platform::SettingsStore saved(Dir() + "/settings");
  QVERIFY(saved.Read("Software\\Tessaro\\Tessaro Linkwarp", "Configuration").has_value());
}

void InstanceTest::twoProfilesLoadAndApplyWithoutStarting() {
  const QString first = WriteProfile(directory_->filePath("first.xml"), {"cbEnableLatency", "cbEnableDuplication"});
  const QString second = WriteProfile(directory_->filePath("second profile.xml"), {"cbEnableLoss"});
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  FormRig rig;
  ui::ListenForHandOvers(*server, rig.Form());
  // Each word is examined: a path that does not load is reported and the next one still loads.
  SecondInstance instance({"/usr/bin/linkwarp", first, directory_->filePath("missing.xml"), second}, Dir());
  QTRY_VERIFY_WITH_TIMEOUT(instance.Done(), 10000);
  QVERIFY(instance.Handed());
  QCOMPARE(rig.Errors.size(), 1);
  QVERIFY(rig.Errors.front().startsWith("Unable to open the profile"));
  // Profiles that are handed over load without starting a run.
  QVERIFY(!rig.Form().Running());
  // The later profile replaces the earlier settings instead of adding to them, so only its loss is
  // on.
  const engine::TEmulationStatus status = rig.Form().Controller().Status();
  QVERIFY(status.Loss);
  QVERIFY(!status.Latency);
  QVERIFY(!status.Duplication);
  QVERIFY(rig.Find<QCheckBox>("cbEnableLoss")->isChecked());
}

void InstanceTest::runtimeWordSetsTheLimit() {
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  FormRig rig;
  ui::ListenForHandOvers(*server, rig.Form());
  {
    SecondInstance second({"linkwarp", "-runtime:10"}, Dir());
    QTRY_VERIFY_WITH_TIMEOUT(second.Done(), 5000);
  }
  QCOMPARE(rig.Form().RunTimeLimit(), 10);
  {
    SecondInstance second({"linkwarp", "/runtime:x"}, Dir());
    QTRY_VERIFY_WITH_TIMEOUT(second.Done(), 5000);
  }
  // A runtime word with no number sets the limit to zero, clearing the earlier ten.
  QCOMPARE(rig.Form().RunTimeLimit(), 0);
}

void InstanceTest::runtimeThenProfileStartsAndStopsAfterTheLimit() {
  const QString profile = WriteProfile(directory_->filePath("run.xml"), {"cbEnableLatency"});
  // These are launch arguments: the runtime word before the profile sets the limit, and the
  // profile starts the run.
  FormRig rig(1, {"-runtime:2", profile});
  QVERIFY2(rig.Form().Running(), qPrintable(rig.Errors.join('\n')));
  QCOMPARE(rig.Form().RunTimeLimit(), 2);
  QVERIFY(rig.Form().Controller().Status().Latency);
  QTRY_VERIFY_WITH_TIMEOUT(rig.Form().ClosedAlready(), 15000);
  QVERIFY(!rig.Form().Running());
  // The run closed at its two-second limit with two samples taken.
  QCOMPARE(rig.Form().Controller().Samples().size(), std::size_t{2});
  // The tick stopped the run; its report is still taken for the View menu.
  QVERIFY(rig.Find<QAction>("acRunReport")->isEnabled());
}

void InstanceTest::profileThenRuntimeSetsNoLimit() {
  const QString profile = WriteProfile(directory_->filePath("run.xml"), {});
  // Here the runtime word comes after the profile, so it sets no limit and the run would not end
  // by itself; the test stops it by hand.
  FormRig rig(1, {profile, "-runtime:2"});
  QVERIFY(rig.Form().Running());
  QCOMPARE(rig.Form().RunTimeLimit(), 0);
  rig.Form().Stop();
}

void InstanceTest::hiddenWindowStaysHiddenAndAnswers() {
  const QString profile = WriteProfile(directory_->filePath("hidden.xml"), {"cbEnableReordering"});
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  ui::TProgramEnvironment environment;
  // The environment's factory builds the driver, here a simulated one with a single adapter named
  // sim0.
  environment.OpenDriver = [] {
    auto driver = std::make_unique<driverapi::SimulatedDriver>();
    driverapi::SimulatedDriver::AdapterSpec adapter;
    adapter.Name = "sim0";
    driver->AddAdapter(adapter);
    return std::unique_ptr<driverapi::DriverApi>(std::move(driver));
  };
  environment.SettingsPath = Dir() + "/settings";
  QStringList errors;
  environment.ReportError = [&](const QString& message) { errors << message; };

  bool everShown = false, reordering = false;
  std::unique_ptr<SecondInstance> loader, quitter;
  QTimer watch;
  watch.setInterval(10);
  // RunWindow makes the form itself and runs the event loop until the form closes, so this timer
  // finds the form among the top-level widgets and drives the test from inside that loop. It
  // records any visibility, sends the profile once, and after that hand-over reads the reordering
  // state and sends the quit.
  QObject::connect(&watch, &QTimer::timeout, [&] {
    ui::TSimulatorForm* form = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<ui::TSimulatorForm*>(widget)) form = found;
    if (!form) return;
    everShown |= form->isVisible();
    if (!loader) loader = std::make_unique<SecondInstance>(QStringList{"linkwarp", profile}, Dir());
    if (loader->Done() && !quitter) {
      reordering = form->Controller().Status().Reordering;
      quitter = std::make_unique<SecondInstance>(QStringList{"linkwarp", "/quit"}, Dir());
    }
  });
  watch.start();
  QTimer::singleShot(20000, qApp, &QCoreApplication::quit);  // a bound, should the window never close
  // The quit hand-over is what ends this call.
  const int status = ui::RunWindow({"linkwarp", "-HIDE"}, *server, environment);
  watch.stop();
  QCOMPARE(status, 0);
  QVERIFY(quitter && quitter->Handed());
  QVERIFY(loader->Handed());
  QVERIFY(reordering);
  QVERIFY(!everShown);
  QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
}

void InstanceTest::refusedDriverMakesNoWindow() {
  auto server = platform::InstanceServer::Claim(Dir(), ui::kInstanceName);
  ui::TProgramEnvironment environment;
  // Failing IsDriverLoaded makes the driver check refuse the start.
  environment.OpenDriver = [] {
    auto driver = std::make_unique<driverapi::SimulatedDriver>();
    driver->FailCalls(driverapi::SimulatedDriver::Call::IsDriverLoaded);
    return std::unique_ptr<driverapi::DriverApi>(std::move(driver));
  };
  QStringList refusals;
  bool windowSeen = false;
  environment.Refuse = [&](const QString& text) {
    refusals << text;
    // Windows are looked for at the moment of refusal.
    for (QWidget* widget : QApplication::topLevelWidgets()) windowSeen |= qobject_cast<ui::TSimulatorForm*>(widget) != nullptr;
  };
  environment.SettingsPath = Dir() + "/settings";
  // A refusal returns 1 and reports kDriverRefused exactly once.
  QCOMPARE(ui::RunWindow({"linkwarp"}, *server, environment), 1);
  QCOMPARE(refusals, QStringList{QString::fromLatin1(ui::kDriverRefused)});
  QVERIFY(!windowSeen);
  // Nothing is written to the settings path when the driver is refused.
  QVERIFY(!QFile::exists(directory_->filePath("settings")));
}

QTEST_MAIN(InstanceTest)
#include "InstanceTest.moc"
