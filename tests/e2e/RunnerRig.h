#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/driver_linux/Namespaces.h"

// Scaffolding for the end-to-end tests: a namespace pair, the real tsrdrv in namespace A, the
// real linkwarp-run beside it, and ping between the two. Everything a test started is stopped by
// its own PID and the namespaces and files are removed, on every exit path.
namespace e2e_test {

// What the tests put into a profile; the rest takes the profile reader's defaults.
struct ProfileChoice {
  int Direction = 2;  // 0 incoming, 1 outgoing, 2 both
  bool Latency = false;
  int Delay = 0;  // ms, "Fixed" on every frame
  bool Loss = false;
  int LossType = 0;  // 0 percentage, 1 fixed number
  int LossImpact = 1;
  bool Filter = false;
  int FilterScope = 0;
  int FilterProtocol = 0;
  bool Duplication = false;
  int DuplicationImpact = 1;  // a share of the resolution 1000, as a percentage
  bool Corruption = false;
  int CorruptionImpact = 1;  // a share of 1000, as a percentage
  std::string Rate;  // a rate text ("1000000"): the profile's only rate, chosen; none when empty
  std::string CaptureBefore;  // capture is on when either path is set
  std::string CaptureAfter;
};
std::string ProfileXml(const ProfileChoice& choice);

struct PingResult {
  int Transmitted = 0;
  int Received = 0;
  std::optional<double> MinimumMs;
  std::optional<double> AverageMs;
  std::vector<double> TimesMs;  // each echo's round trip, in order
  std::string Output;

  std::optional<double> MedianMs() const;
};
PingResult ParsePing(const std::string& output);

// A child process with its standard output on a pipe and its standard error in a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& errorFile);
  ~Process();  // SIGKILL and reap, when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads standard output until it holds `text` or the bound passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound);
  // Waits (bounded) for the exit and reaps; the exit code, or -1 for a signal or the bound.
  int WaitForExit(std::chrono::milliseconds bound);
  bool Signal(int signal);
  const std::string& Output() const { return output_; }
  std::string Errors() const;

 private:
  void ReadAvailable(int timeoutMs);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int outputFd_ = -1;
  int pidFd_ = -1;
  std::string output_;
  std::string errorFile_;
};

class RunnerRig {
 public:
  RunnerRig();  // namespaces and temp dir only; throws when they cannot be made
  ~RunnerRig();
  RunnerRig(const RunnerRig&) = delete;
  RunnerRig& operator=(const RunnerRig&) = delete;

  driver_linux_test::NamespacePair& Pair() { return *pair_; }
  const std::string& Directory() const { return directory_; }
  std::string Socket() const { return directory_ + "/TSRDRV.sock"; }

  // tsrdrv-start in namespace A; false with the script's output in `why`.
  bool StartDaemon(std::string& why);
  // tsrdrv-stop, when the daemon runs; false when it had to be killed.
  bool StopDaemon();
  std::string WriteFile(const std::string& name, const std::string& text);

  // linkwarp-run inside namespace A against this rig's daemon socket; each runner has a standard
  // error file of its own.
  std::unique_ptr<Process> StartRunner(const std::vector<std::string>& args);

  // ping run in A towards B: `count` echoes `interval` apart, each waiting up to `wait`; `extra`
  // goes before the address.
  PingResult Ping(int count, const char* interval = "0.2", const char* wait = "1",
                  const std::vector<std::string>& extra = {});
  // Short single pings until one comes back in under a millisecond, for at most `within` after
  // `since`: an echo caught before the daemon has put the adapter back is lost or late. Returns
  // the last ping.
  PingResult PingUntilNormal(std::chrono::steady_clock::time_point since, std::chrono::milliseconds within);
  static bool Normal(const PingResult& ping) { return ping.Received == 1 && ping.AverageMs && *ping.AverageMs < 1.0; }

  bool HasCaptureLinks();
  std::string Links();
  // tcx programs on the inside veth: {ingress, egress}.
  std::pair<int, int> TcxPrograms();
  // Until both directions of the inside veth are hooked, within the bound. The runner's reader sets
  // the adapter's mode on its own thread after the start returns, and the daemon offers no event
  // for another process to wait on, so this looks every 20 ms.
  bool WaitForInterception(std::chrono::milliseconds bound);

 private:
  std::string directory_;
  std::unique_ptr<driver_linux_test::NamespacePair> pair_;
  bool daemon_ = false;
  int runners_ = 0;
};

std::string Script(const char* name);
bool HavePing();
// The MAC of an interface in a namespace, as `ip -br link` prints it.
std::string MacOf(const std::string& ns, const char* device);
// The frames of a capture file that a tshark display filter selects; -1 when tshark fails.
int CountFrames(const std::string& file, const std::string& filter);

}  // namespace e2e_test
