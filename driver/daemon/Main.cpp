// tsrdrv: the packet driver's daemon. Runs in the foreground until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/Parameters.h"
#include "driver/daemon/CommandLine.h"
#include "driver/daemon/Daemon.h"
#include "driver/daemon/InstanceLock.h"
#include "driver/daemon/Log.h"
#include "driver/linux/Interceptor.h"
#include "driver/server/ControlServer.h"
#include "driver/server/SocketFile.h"
#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"
#include "wire/SocketPath.h"

namespace {

using namespace driver::daemon;

// Blocked before any thread exists, so every thread inherits the mask and the signals arrive
// only through the descriptor.
platform::FileDescriptor StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) platform::ThrowSystemError("pthread_sigmask");
  return platform::FileDescriptor(platform::SystemCall("signalfd", ::signalfd(-1, &signals, SFD_CLOEXEC)));
}

void WaitForStop(int signalFd) {
  for (;;) {
    signalfd_siginfo info;
    const ssize_t n = ::read(signalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return;
    if (n < 0 && errno != EINTR) platform::ThrowSystemError("read signalfd");
  }
}

// The socket's directory is the installation's (systemd's RuntimeDirectory, tsrdrv-start); one
// missing level is made here so that a bare start works too.
void MakeSocketDirectory(const std::string& socketPath) {
  const auto slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string directory = socketPath.substr(0, slash);
  if (::mkdir(directory.c_str(), 0755) < 0 && errno != EEXIST) platform::ThrowSystemError("mkdir " + directory);
}

driver::Parameters ReadParameters(const std::string& path) {
  const driver::ParsedParameters parsed = driver::LoadParameters(path);
  for (const auto& warning : parsed.Warnings) {
    Log(path + ":" + std::to_string(warning.Line) + ": " + warning.Text);
  }
  return parsed.Values;
}

int Run(const DaemonOptions& options) {
  const platform::FileDescriptor signals = StopSignals();
  // The server writes to clients that may have gone; a broken pipe is its error to handle.
  ::signal(SIGPIPE, SIG_IGN);

  // Refused before anything is touched: a socket place another user could meddle with, or a
  // daemon already serving this namespace (whose capture links would look like leftovers).
  MakeSocketDirectory(options.SocketPath);
  driver::server::CheckSocketPlace(options.SocketPath);
  const InstanceLock instance = InstanceLock::Take();

  const int stale = driver::linux_binding::Interceptor::RemoveStaleCaptureLinks();
  if (stale > 0) Log("removed " + std::to_string(stale) + " capture link(s) left by an earlier run");

  Daemon daemon(ReadParameters(options.ParametersPath));
  daemon.Start();
  driver::server::ControlServer server(options.SocketPath, daemon.Device());
  server.LendSilentLanesTo(&daemon.Loop());
  server.Start();
  Log("serving " + options.SocketPath);

  WaitForStop(signals.get());
  server.Stop();
  daemon.Stop();
  Log("stopped");
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return Run(ParseCommandLine(arguments, std::getenv(wire::kSocketVariable)));
  } catch (const std::exception& error) {
    Log(error.what());
    return EXIT_FAILURE;
  }
}
