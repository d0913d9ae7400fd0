#include <signal.h>

#include <clocale>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "driverapi/TsrApi.h"
#include "platform/SystemError.h"
#include "runner/CommandLine.h"
#include "runner/Runner.h"
#include "runner/StopSignals.h"

int main(int argc, char** argv) {
  // A shell starts background commands with SIGINT ignored, and an ignored signal is discarded
  // before it could wait for the signalfd.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // Blocked before any thread exists, so every thread inherits the mask and the signals reach only
  // the stop watcher's signalfd.
  sigset_t stopSignals;
  ::sigemptyset(&stopSignals);
  ::sigaddset(&stopSignals, SIGINT);
  ::sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Byte counts and rates are shown with the user's decimal separator, as the window shows them.
  std::setlocale(LC_ALL, "");

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("%s\n", std::string(runner::kUsage).c_str());
    return runner::kExitOk;
  }
  runner::TRunOptions options;
  try {
    options = runner::ParseCommandLine(args);
  } catch (const platform::Error& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), std::string(runner::kUsage).c_str());
    return runner::kExitFailure;
  }
  if (options.Quit) return runner::kExitOk;

  // Before the daemon is reached: a daemon that does not answer must not keep the runner alive.
  std::unique_ptr<runner::TStopSignals> stop;
  try {
    stop = std::make_unique<runner::TStopSignals>(stopSignals);
  } catch (const platform::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return runner::kExitFailure;
  }
  const std::unique_ptr<driverapi::TsrApi> driver = driverapi::TsrApi::OpenFilterDriver(L"TSRDRV");
  // The engine's senders never look at a send's answer: waiting for it only slows the path.
  driver->SendWithoutAnswers();
  runner::TRunHost host;
  host.CloseDriver = [&driver] { driver->Close(); };
  host.AdapterMode = [&driver](driverapi::AdapterHandle adapter) { return driver->AdapterModeOf(adapter); };
  host.StopWatched = [&stop](bool watching) { stop->SetLoopWatching(watching); };
  return runner::RunEmulation(options, *driver, host, runner::TRunIo{stdout, stderr, stop->LoopStopFd()});
}
