/*
 * Builds an end-to-end test rig for the runner and measures the link it shapes. The rig makes a
 * temporary directory and a namespace pair with fixed neighbours and no IPv6, and starts and stops
 * the daemon through scripts. It launches the runner inside namespace A as a child Process,
 * measures traffic with ping, tshark frame counts and TCX program counts, and writes profile XML.
 * Process reads the child's stdout through a pipe and learns of its exit through a pidfd; it is
 * reaped once, and a Process destroyed before that kills the child first. RunnerRig's destructor
 * stops the daemon, then drops the pair, then removes the directory.
 */
#include "tests/e2e/RunnerRig.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver/linux/CaptureVeth.h"
#include "driver/linux/TcxLink.h"

extern char** environ;

namespace e2e_test {

namespace {

using Clock = std::chrono::steady_clock;
using driver_linux_test::MustRun;
using driver_linux_test::RunCommand;

// Clamping at zero matters because poll treats a negative timeout as "wait forever", so a passed
// deadline must become 0, not a negative count.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Element(const char* name, const std::string& value) {
  return std::string("<") + name + ">" + value + "</" + name + ">";
}

// Each endpoint gets type 0 for both address and port and an empty port item list.
std::string AnyEndpoint(const char* name) {
  return Element(name, Element("address", Element("type", "0")) + Element("port", Element("type", "0") + "<items/>"));
}

}  // namespace

// `ip -br link` prints name, state and MAC as its first three whitespace-separated fields, so the
// third read is the MAC; shorter output leaves it empty.
std::string MacOf(const std::string& ns, const char* device) {
  std::istringstream fields(MustRun({"ip", "-n", ns, "-br", "link", "show", "dev", device}));
  std::string name, state, mac;
  fields >> name >> state >> mac;
  return mac;
}

// tshark prints one frame number per matching frame, so counting newlines counts matches; -1
// separates a failed run from zero matches.
int CountFrames(const std::string& file, const std::string& filter) {
  const auto result = RunCommand({"tshark", "-n", "-r", file, "-Y", filter, "-T", "fields", "-e", "frame.number"},
                                 std::chrono::seconds(60));
  if (result.ExitCode != 0) return -1;
  return static_cast<int>(std::count(result.Output.begin(), result.Output.end(), '\n'));
}

std::string Script(const char* name) { return std::string(LINKWARP_SCRIPTS_DIR) + "/" + name; }

bool HavePing() { return RunCommand({"sh", "-c", "command -v ping"}).ExitCode == 0; }

// Latency and loss are always written with an explicit enabled flag, while rates, duplication,
// corruption, capture and filter appear only when the choice asks for them.
std::string ProfileXml(const ProfileChoice& choice) {
  const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<simulator-profile>";
  std::string general;
  if (!choice.Rate.empty()) {
    general += Element("rates", Element("item", Element("name", "test rate") + Element("rate", choice.Rate)));
  }
  general += Element("direction", std::to_string(choice.Direction));
  // The reader adds "Unlimited" and sorts by rate: it comes first, the test's rate second.
  if (!choice.Rate.empty()) general += Element("rateindex", "1");
  xml += Element("general", general);
  xml += Element("latency", Element("enabled", flag(choice.Latency)) + Element("type", "0") +
                                Element("delayfrom", std::to_string(choice.Delay)) + Element("impact", "100"));
  xml += Element("loss", Element("enabled", flag(choice.Loss)) + Element("type", std::to_string(choice.LossType)) +
                             Element("impact", std::to_string(choice.LossImpact)));
  if (choice.Duplication) {
    xml += Element("duplication", Element("enabled", "true") +
                                      Element("impact", std::to_string(choice.DuplicationImpact)) +
                                      Element("type", "0"));
  }
  if (choice.Corruption) {
    xml += Element("corruption", Element("enabled", "true") + Element("impact", std::to_string(choice.CorruptionImpact)) +
                                     Element("type", "0"));
  }
  // One named capture side is enough to enable capture; the other is written empty.
  if (!choice.CaptureBefore.empty() || !choice.CaptureAfter.empty()) {
    xml += Element("capture", Element("enabled", "true") + Element("before", choice.CaptureBefore) +
                                  Element("after", choice.CaptureAfter) + Element("writemode", "0") +
                                  Element("snaplen", "65535"));
  }
  if (choice.Filter) {
    xml += Element("filter", Element("enabled", std::to_string(choice.FilterScope)) +
                                 Element("protocol", std::to_string(choice.FilterProtocol)) + Element("vlanid", "0") +
                                 AnyEndpoint("source") + AnyEndpoint("destination"));
  }
  return xml + "</simulator-profile>\n";
}

// Counts or times missing from the output keep PingResult's defaults, so an unreachable host gives
// zero-filled fields plus the raw text.
PingResult ParsePing(const std::string& output) {
  PingResult result;
  result.Output = output;
  std::smatch match;
  if (std::regex_search(output, match, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
    result.Transmitted = std::stoi(match[1]);
    result.Received = std::stoi(match[2]);
  }
  // The pattern stops after the second slash, so only min and avg are taken; max and mdev are
  // ignored.
  if (std::regex_search(output, match, std::regex(R"(min/avg/max/mdev = ([\d.]+)/([\d.]+)/)"))) {
    result.MinimumMs = std::stod(match[1]);
    result.AverageMs = std::stod(match[2]);
  }
  // One entry per reply line, in arrival order.
  const std::regex time(R"(time=([\d.]+) ms)");
  for (auto it = std::sregex_iterator(output.begin(), output.end(), time); it != std::sregex_iterator(); ++it)
    result.TimesMs.push_back(std::stod((*it)[1]));
  return result;
}

// With an even count this returns the upper middle value: times {4,1,3,2} sort to {1,2,3,4}, and
// index 4/2 = 2 gives 3.
std::optional<double> PingResult::MedianMs() const {
  if (TimesMs.empty()) return std::nullopt;
  std::vector<double> sorted = TimesMs;
  std::sort(sorted.begin(), sorted.end());
  return sorted[sorted.size() / 2];
}

// ---------------------------------------------------------------------------------------------

Process::Process(const std::vector<std::string>& argv, const std::string& errorFile) : errorFile_(errorFile) {
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto stdout yields a descriptor without
  // close-on-exec, so only fd 1 survives into the new program.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // Stderr goes to a fresh, truncated file per process, and stdin reads /dev/null so the child
  // never waits on input.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // posix_spawnp searches PATH for args[0]; the pointers stay valid because argv outlives the
  // call.
  const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  // The write end was closed in the parent, so a read returns 0 once the child and anything that
  // inherited fd 1 have closed it.
  outputFd_ = pipeFds[0];
  if (spawned != 0) {
    ::close(outputFd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  // The pidfd becomes readable when the child exits. If the syscall fails it stays -1; poll
  // ignores negative descriptors, and WaitForExit then blocks in waitpid.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

// An unreaped child is killed and reaped here, so no zombie outlives the object.
Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(10));
  }
  ::close(outputFd_);
  if (pidFd_ >= 0) ::close(pidFd_);
}

// At most one read of up to 4096 bytes; a timeout, an error or EOF leaves output_ unchanged.
void Process::ReadAvailable(int timeoutMs) {
  pollfd fd{outputFd_, POLLIN, 0};
  if (::poll(&fd, 1, timeoutMs) <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
  if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
}

// Stops when the text appears, the deadline passes, the child exits with the pipe drained, or
// after 1000 rounds. The answer comes from everything collected, so text written just before exit
// still counts.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (int reads = 0; reads < 1000 && output_.find(text) == std::string::npos; ++reads) {
    if (RemainingMs(deadline) == 0) return false;
    pollfd fds[2] = {{outputFd_, POLLIN, 0}, {pidFd_, POLLIN, 0}};
    if (::poll(fds, 2, RemainingMs(deadline)) <= 0) continue;
    // POLLHUP is included because a pipe whose writers have all closed may report only hangup; EOF
    // alone does not stop the loop unless the pidfd also shows exit.
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 && (fds[1].revents & POLLIN) != 0) break;
    } else if ((fds[1].revents & POLLIN) != 0) {
      break;  // exited with nothing more to say
    }
  }
  return output_.find(text) != std::string::npos;
}

// On timeout it returns -1 without reaping, so it can be called again. Later calls return the
// stored status, and death by signal also gives -1.
int Process::WaitForExit(std::chrono::milliseconds bound) {
  if (!reaped_) {
    pollfd fd{pidFd_, POLLIN, 0};
    // Without a pidfd the bound is ignored and waitpid blocks until the child exits.
    if (pidFd_ >= 0 && ::poll(&fd, 1, static_cast<int>(bound.count())) != 1) return -1;
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // After reaping, non-blocking reads drain whatever the child wrote before exiting, up to 64
    // reads of 4096 bytes.
    for (int i = 0; i < 64; ++i) {
      const std::size_t before = output_.size();
      ReadAvailable(0);
      if (output_.size() == before) break;
    }
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Refuses once reaped, so a PID the kernel may have reused is never signalled.
bool Process::Signal(int signal) { return !reaped_ && ::kill(pid_, signal) == 0; }

// Rereads the file on every call, so it shows all stderr written so far.
std::string Process::Errors() const {
  std::ifstream file(errorFile_);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------

RunnerRig::RunnerRig() {
  // mkdtemp rewrites the X's in place, so pattern holds the real directory name afterwards.
  char pattern[] = "/tmp/linkwarp-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // A throwing constructor never runs the destructor, so the catch releases the pair and the
  // directory itself before rethrowing.
  try {
    pair_ = std::make_unique<driver_linux_test::NamespacePair>();
    // Fixed neighbours: no address resolution adds its own delayed or lost frames to a measurement.
    using driver_linux_test::NamespacePair;
    const std::string macA = MacOf(pair_->A(), NamespacePair::kInside);
    const std::string macB = MacOf(pair_->B(), NamespacePair::kOutside);
    MustRun({"ip", "-n", pair_->A(), "neigh", "replace", pair_->AddressB(), "lladdr", macB, "dev",
             NamespacePair::kInside, "nud", "permanent"});
    MustRun({"ip", "-n", pair_->B(), "neigh", "replace", pair_->AddressA(), "lladdr", macA, "dev",
             NamespacePair::kOutside, "nud", "permanent"});
    // Without IPv6 the link carries only what a test sends: no router or listener reports turn up
    // in the counters, and interfaces made later start without it as well.
    for (const std::string& ns : {pair_->A(), pair_->B()}) driver_linux_test::DisableIPv6(ns);
  } catch (...) {
    pair_.reset();
    std::filesystem::remove_all(directory_);
    throw;
  }
}

RunnerRig::~RunnerRig() {
  // The daemon is stopped while its namespace and pid file still exist; only then are the pair and
  // the directory removed.
  StopDaemon();
  pair_.reset();
  std::filesystem::remove_all(directory_);
}

// daemon_ is cleared first, so repeat calls return true at once. False means the stop script
// failed and a SIGKILL was tried by PID.
bool RunnerRig::StopDaemon() {
  if (!daemon_) return true;
  daemon_ = false;
  const std::string pidFile = directory_ + "/tsrdrv.pid";
  if (RunCommand({Script("tsrdrv-stop"), "--pidfile", pidFile}).ExitCode == 0) return true;
  // The script gives up after its own bound; whatever is left is ours by its PID.
  std::ifstream file(pidFile);
  pid_t pid = 0;
  if (file >> pid && pid > 0) ::kill(pid, SIGKILL);
  return false;
}

// On failure `why` gets the script's exit code and output, e.g. "tsrdrv-start failed (1): ...".
bool RunnerRig::StartDaemon(std::string& why) {
  const auto started = RunCommand({Script("tsrdrv-start"), "--netns", pair_->A(), "--socket", Socket(), "--pidfile",
                                   directory_ + "/tsrdrv.pid", "--log", directory_ + "/tsrdrv.log", "--binary",
                                   TSRDRV_BINARY},
                                  std::chrono::seconds(15));
  daemon_ = started.ExitCode == 0;
  if (!daemon_) why = "tsrdrv-start failed (" + std::to_string(started.ExitCode) + "): " + started.Output;
  return daemon_;
}

// Overwrites any file of the same name in the rig directory and returns its full path.
std::string RunnerRig::WriteFile(const std::string& name, const std::string& text) {
  const std::string path = directory_ + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Each runner gets a numbered error file, runner-1.err, runner-2.err and so on, so earlier stderr
// is kept.
std::unique_ptr<Process> RunnerRig::StartRunner(const std::vector<std::string>& args) {
  // The settings store is the rig's own, never the user's.
  std::vector<std::string> argv = {"ip", "netns", "exec", pair_->A(), "env", "TSRDRV_SOCKET=" + Socket(),
                                   "LINKWARP_CONFIG_DIR=" + directory_, LINKWARP_RUN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // ip netns exec and env both exec, so the PID is the runner's own.
  return std::make_unique<Process>(argv, directory_ + "/runner-" + std::to_string(++runners_) + ".err");
}

// The timeout grows with the count: 10 pings allow 5 + 20 = 25 seconds. Output is parsed whatever
// the exit code.
PingResult RunnerRig::Ping(int count, const char* interval, const char* wait, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"ip", "netns", "exec", pair_->A(), "ping", "-n", "-c", std::to_string(count),
                                   "-i", interval, "-W", wait};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(pair_->AddressB());
  const auto result = RunCommand(argv, std::chrono::seconds(5 + 2 * count));
  return ParsePing(result.Output);
}

std::string RunnerRig::Links() { return MustRun({"ip", "-n", pair_->A(), "-o", "link", "show"}); }

// Either prefix is enough: any capture link of either kind left in namespace A counts.
bool RunnerRig::HasCaptureLinks() {
  const std::string links = Links();
  return links.find(std::string(driver::linux_binding::kKernelEndPrefix)) != std::string::npos ||
         links.find(std::string(driver::linux_binding::kUserEndPrefix)) != std::string::npos;
}

// Counted from inside namespace A because InsideIndex is an interface index there; first is
// ingress, second egress.
std::pair<int, int> RunnerRig::TcxPrograms() {
  using driver::linux_binding::CountTcxPrograms;
  using driver::linux_binding::TcxDirection;
  std::pair<int, int> counts;
  driver_linux_test::RunInNamespace(pair_->A(), [&] {
    counts.first = CountTcxPrograms(pair_->InsideIndex(), TcxDirection::Ingress);
    counts.second = CountTcxPrograms(pair_->InsideIndex(), TcxDirection::Egress);
  });
  return counts;
}

// Interception means exactly one program in each direction. Polling every 20 ms, it is bounded by
// the deadline and by 1000 looks, about 20 seconds plus the cost of each count.
bool RunnerRig::WaitForInterception(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (int look = 0; look < 1000; ++look) {
    if (TcxPrograms() == std::pair<int, int>{1, 1}) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sends up to 10 single pings until Normal accepts one or more than `within` has passed since
// `since`. It returns the last ping, or a default result if none was sent.
PingResult RunnerRig::PingUntilNormal(std::chrono::steady_clock::time_point since, std::chrono::milliseconds within) {
  PingResult ping;
  for (int attempt = 0; attempt < 10 && !Normal(ping); ++attempt) {
    if (std::chrono::steady_clock::now() - since > within) break;
    ping = Ping(1, "0.2", "0.2");
  }
  return ping;
}

}  // namespace e2e_test
