/*
 * Starts the program either as the single running instance or by handing its command line to an
 * instance that is already running. RunProgram first tries to hand over, then tries to claim the
 * instance, and only then makes the application and calls RunWindow. RunWindow opens the driver
 * and builds the engine, the settings store and the window, then runs the event loop. Requests
 * from later processes reach the window through ListenForHandOvers, which watches the claimed
 * server's socket while the loop runs.
 */
#include "ui/Program.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <chrono>
#include <thread>

#include "driverapi/TsrApi.h"
#include "engine/Engine.h"
#include "engine/ErrorMailbox.h"
#include "platform/SettingsStore.h"
#include "ui/CommandLine.h"
#include "ui/SimulatorForm.h"
#include "ui/Theme.h"

namespace ui {

namespace {

// Index 0 is the program path, so only the arguments after it are checked, and the switch may
// appear anywhere among them.
bool HasQuit(const QStringList& arguments) {
  for (const QString& argument : arguments.mid(1)) {
    if (IsSwitch(argument, QStringLiteral("quit"))) return true;
  }
  return false;
}

bool HasHide(const QStringList& arguments) {
  for (const QString& argument : arguments.mid(1)) {
    if (IsSwitch(argument, QStringLiteral("hide"))) return true;
  }
  return false;
}

// An empty path means the store's default location. Failing to open is not fatal: the exception's
// text goes to `problem` and the window runs with no store.
std::unique_ptr<platform::SettingsStore> OpenStore(const std::string& path, QString& problem) {
  try {
    return std::make_unique<platform::SettingsStore>(path.empty() ? platform::SettingsStore::DefaultPath() : path);
  } catch (const std::exception& e) {
    problem = QString::fromStdString(e.what());
    return nullptr;
  }
}

}  // namespace

// A bare start asks the running instance to come forward, and a quit switch anywhere asks it to
// quit, overriding every other argument. Otherwise the whole command line, program path included,
// is sent as bytes.
bool HandOverToRunning(const QStringList& arguments, const std::string& directory) {
  platform::HandOverRequest request;
  if (arguments.size() <= 1) {
    request.Code = kHandOverActivate;
  } else if (HasQuit(arguments)) {
    request.Code = kHandOverQuit;
  } else {
    request.Code = kHandOverCommandLine;
    const QByteArray bytes = CommandLineBytes(JoinCommandLine(arguments));
    request.Data.assign(bytes.begin(), bytes.end());
  }
  return platform::HandOver(directory, kInstanceName, request);
}

void ListenForHandOvers(platform::InstanceServer& server, TSimulatorForm& form) {
  auto* requests = new QSocketNotifier(server.ListenDescriptor(), QSocketNotifier::Read, &form);
  // One activation may stand for several waiting connections, so Accept is drained until none is
  // left, and each request is answered only after the form has handled it. The lambda holds
  // references, so the server and the form must outlive the notifier, which is destroyed with the
  // form.
  QObject::connect(requests, &QSocketNotifier::activated, &form, [&server, &form] {
    while (auto pending = server.Accept()) {
      form.HandOver(pending->Request.Code,
                    QByteArray(reinterpret_cast<const char*>(pending->Request.Data.data()),
                               static_cast<qsizetype>(pending->Request.Data.size())));
      platform::InstanceServer::Answer(*pending);
    }
  });
}

int RunWindow(const QStringList& arguments, platform::InstanceServer& server, TProgramEnvironment environment) {
  // The default closer casts to TsrApi, which only the default opener provides, so the two are
  // installed together. An environment that brings its own opener must also bring its own closer
  // for any close to happen.
  if (!environment.OpenDriver) {
    environment.OpenDriver = [] {
      auto driver = driverapi::TsrApi::OpenFilterDriver(L"TSRDRV");
      // The engine's senders never look at a send's answer: waiting for it only slows the path.
      driver->SendWithoutAnswers();
      return driver;
    };
    environment.CloseDriver = [](driverapi::DriverApi& driver) { static_cast<driverapi::TsrApi&>(driver).Close(); };
  }
  if (!environment.Refuse) {
    environment.Refuse = [](const QString& text) { QMessageBox::critical(nullptr, QString(), text); };
  }
  const std::unique_ptr<driverapi::DriverApi> driver = environment.OpenDriver();
  if (!driver->IsDriverLoaded()) {
    environment.Refuse(QString::fromLatin1(kDriverRefused));
    return 1;
  }

  // The nested scopes fix the teardown order: the window goes first, the driver is closed next,
  // and then the store, the engine and the mailbox are destroyed in reverse order of creation.
  int status = 0;
  {
    engine::TErrorMailbox mailbox;
    engine::TEngine engine(*driver, mailbox.Sink());
    QString storeProblem;
    const std::unique_ptr<platform::SettingsStore> store = OpenStore(environment.SettingsPath, storeProblem);
    {
      TFormHost host;
      host.Driver = driver.get();
      host.Engine = &engine;
      host.Mailbox = &mailbox;
      host.Store = store.get();
      host.ReportError = environment.ReportError;
      TSimulatorForm form(host, arguments.mid(1));
      if (!storeProblem.isEmpty()) {
        if (environment.ReportError) {
          environment.ReportError(storeProblem);
        } else {
          QMessageBox::critical(&form, QObject::tr("Linkwarp"), storeProblem);
        }
      }
      // The connection is queued, so quit is posted to the event loop rather than run inside the
      // form's close handling.
      QObject::connect(&form, &TSimulatorForm::closed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

      ListenForHandOvers(server, form);
      if (!HasHide(arguments) && !form.ClosedAlready()) form.show();
      // A form that is already closed skips the event loop, and the status stays 0.
      if (!form.ClosedAlready()) status = QApplication::exec();
    }
    // The driver handle is closed once the window is gone and before the engine's threads end.
    if (environment.CloseDriver) environment.CloseDriver(*driver);
  }
  return status;
}

int RunProgram(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);

  std::string directory;
  try {
    directory = platform::InstanceDirectory();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // A second process hands over and ends; the quit switch alone ends at once. An instance that is
  // still starting holds the lock without listening yet, so the two are tried in turn for a while.
  std::optional<platform::InstanceServer> server;
  // Fifty tries 100 ms apart give an instance that is still starting about five seconds to begin
  // listening; after that this process gives up with status 1.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (HandOverToRunning(arguments, directory)) return 0;
    // A quit switch that no instance took also ends here, because there is nothing to quit and
    // this process must not become the instance.
    if (HasQuit(arguments)) return 0;
    server = platform::InstanceServer::Claim(directory, kInstanceName);
    if (server) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!server) {
    std::fprintf(stderr, "Another instance holds %s/%s.lock but does not answer\n", directory.c_str(), kInstanceName);
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("linkwarp"));
  QApplication::setDesktopFileName(QStringLiteral("linkwarp"));
  QFont font = QApplication::font();
  font.setPixelSize(12);
  QApplication::setFont(font);
  ApplyTheme(application, DesktopPrefersDark());
  return RunWindow(arguments, *server, {});
}

}  // namespace ui
