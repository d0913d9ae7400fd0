#include <signal.h>
#include <sys/signalfd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driverapi/TsrApi.h"
#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"
#include "runner/CommandLine.h"
#include "runner/Runner.h"

int main(int argc, char** argv) {
  // Blocked before any thread exists, so every thread inherits the mask and the signals reach only
  // the signalfd that the main loop waits on.
  sigset_t stopSignals;
  ::sigemptyset(&stopSignals);
  ::sigaddset(&stopSignals, SIGINT);
  ::sigaddset(&stopSignals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  runner::TRunOptions options;
  try {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    options = runner::ParseCommandLine(args);
  } catch (const platform::Error& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), std::string(runner::kUsage).c_str());
    return runner::kExitFailure;
  }

  const platform::FileDescriptor stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!stop) {
    std::perror("signalfd");
    return runner::kExitFailure;
  }
  const std::unique_ptr<driverapi::TsrApi> driver = driverapi::TsrApi::OpenFilterDriver(L"TSRDRV");
  return runner::RunEmulation(options, *driver, [&driver] { driver->Close(); },
                              runner::TRunIo{stdout, stderr, stop.get()});
}
