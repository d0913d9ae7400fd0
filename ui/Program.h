#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <QStringList>

#include "driverapi/DriverApi.h"
#include "platform/SingleInstance.h"

namespace ui {

inline constexpr const char* kInstanceName = "TSimulatorForm";
inline constexpr const char* kDriverRefused =
    "Unable to initialise the network driver. Please reboot the system or reinstall this application.";

// A second process's part: hands the command line (program path first) to the instance that
// listens in `directory`. True when one took it; this process then ends.
bool HandOverToRunning(const QStringList& arguments, const std::string& directory);

// What the window's program is given; tests replace the driver and the refusal box.
struct TProgramEnvironment {
  std::function<std::unique_ptr<driverapi::DriverApi>()> OpenDriver;
  std::function<void(driverapi::DriverApi&)> CloseDriver;
  std::function<void(const QString&)> Refuse;  // default: an error box with no window
  std::function<void(const QString&)> ReportError;  // the window's error boxes; default: as the window has them
  std::string SettingsPath;                     // default: the settings store's own place
};

class TSimulatorForm;

// Hands every request that reaches the instance's socket to the window, answering each once the
// window has acted on it. The returned notifier belongs to the window.
void ListenForHandOvers(platform::InstanceServer& server, TSimulatorForm& form);

// The instance's part, with the application object made and the instance claimed: opens the
// driver, refuses without it, makes the engine and the window, runs until the window closes.
int RunWindow(const QStringList& arguments, platform::InstanceServer& server, TProgramEnvironment environment);

// The whole program as main() runs it.
int RunProgram(int argc, char** argv);

}  // namespace ui
