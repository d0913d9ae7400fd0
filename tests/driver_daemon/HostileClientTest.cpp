// The real tsrdrv in a namespace under clients that break the rules, come in great numbers, or
// start a second daemon: none of them takes an interface from the client that holds it, and the
// daemon never spins.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driverapi/Records.h"
#include "driverapi/TsrApi.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "tests/driver_daemon/DaemonRig.h"
#include "tests/driver_server/RawClient.h"

namespace driver_daemon_test {
namespace {

using driver_linux_test::CommandResult;
using driver_linux_test::NamespacePair;
using driver_linux_test::RunCommand;
using Clock = std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65534;
// "Idle" for a daemon with nothing to do: far above what its timers cost, far below a spinning thread.
constexpr double kIdleShare = 0.2;

std::string Script(const char* name) { return std::string(LINKWARP_SCRIPTS_DIR) + "/" + name; }

std::string ContentOf(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string MakeDirectory() {
  char pattern[] = "/tmp/tsrdrv-hostile-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The process's user and system time so far, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ContentOf("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values(std::istream_iterator<std::string>(fields), {});
  // After the name: state is field 3, utime 14, stime 15.
  if (values.size() < 13) return 0;
  return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core the process used over `window`.
double CpuShare(pid_t pid, std::chrono::milliseconds window) {
  const double before = CpuSeconds(pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return (CpuSeconds(pid) - before) / seconds;
}

// A root-only file a symbolic link can point at: its mode, owner and content must never change.
struct Secret {
  Secret() : dir(MakeDirectory()), path(dir + "/target") {
    std::ofstream(path) << "secret";
    ::chmod(path.c_str(), 0400);
  }
  ~Secret() { std::filesystem::remove_all(dir); }
  bool Untouched() const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == 0400 && info.st_uid == 0 &&
           ContentOf(path) == "secret";
  }
  std::string dir;
  std::string path;
};

// What an emulation does with the interface it holds, through tsrapi: every frame read goes back
// out the way it was going.
class ApiRelay {
 public:
  ApiRelay(driverapi::TsrApi& api, driverapi::AdapterHandle adapter)
      : api_(api), adapter_(adapter), buffers_(driverapi::kBatchSlots), thread_([this] { Run(); }) {}
  ~ApiRelay() { Stop(); }
  ApiRelay(const ApiRelay&) = delete;
  ApiRelay& operator=(const ApiRelay&) = delete;

  // The requests that failed.
  int Stop() {
    if (thread_.joinable()) {
      stop_.Set();
      thread_.join();
    }
    return failures_;
  }

 private:
  void Run() {
    if (!api_.SetPacketEvent(adapter_, &packets_)) {
      ++failures_;
      return;
    }
    while (platform::WaitAny({&stop_, &packets_}, std::chrono::milliseconds(200)) != 0) {
      for (int batches = 0; batches < 1000; ++batches) {
        driverapi::PacketBatch read{};
        read.Adapter = adapter_;
        read.PacketCount = driverapi::kBatchSlots;
        for (std::size_t i = 0; i < buffers_.size(); ++i) read.Packets[i] = &buffers_[i];
        if (!api_.ReadPackets(read)) break;
        driverapi::PacketBatch out{}, in{};
        out.Adapter = in.Adapter = adapter_;
        for (std::uint32_t i = 0; i < read.PacketsDone; ++i) {
          driverapi::PacketBatch& way = buffers_[i].Direction == driverapi::PACKET_FLAG_ON_SEND ? out : in;
          way.Packets[way.PacketCount++] = &buffers_[i];
        }
        if (out.PacketCount != 0 && !api_.SendPacketsToAdapter(out)) ++failures_;
        if (in.PacketCount != 0 && !api_.SendPacketsToMstcp(in)) ++failures_;
      }
    }
    api_.SetPacketEvent(adapter_, nullptr);
  }

  driverapi::TsrApi& api_;
  driverapi::AdapterHandle adapter_;
  platform::Event packets_;
  platform::Event stop_;
  std::vector<driverapi::PacketBuffer> buffers_;
  int failures_ = 0;
  std::thread thread_;  // last: starts after everything it uses exists
};

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    directory_ = MakeDirectory();
    pair_ = std::make_unique<NamespacePair>();
    ASSERT_EQ(PingFromA(3), 3);
  }

  void TearDown() override {
    // Clients first: a stuck daemon is released by their going, and a relay by the daemon's stop.
    StopDaemons();
    relay_.reset();
    owner_.reset();
    pair_.reset();
    for (const std::string& dir : directories_) std::filesystem::remove_all(dir);
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  std::string Socket(const std::string& dir) const { return dir + "/TSRDRV.sock"; }
  std::string Socket() const { return Socket(directory_); }

  // tsrdrv-start in namespace A with its files in `dir`, under a descriptor limit when one is given.
  CommandResult StartIn(const std::string& dir, int descriptorLimit = 0) {
    std::vector<std::string> command = {Script("tsrdrv-start"), "--netns", pair_->A(), "--socket", Socket(dir),
                                        "--pidfile", dir + "/tsrdrv.pid", "--log", dir + "/tsrdrv.log",
                                        "--binary", TSRDRV_BINARY};
    if (descriptorLimit > 0) {
      const std::string limited = "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\"";
      command.insert(command.begin(), {"sh", "-c", limited});
    }
    const CommandResult started = RunCommand(command, std::chrono::seconds(15));
    if (started.ExitCode == 0) pidFiles_.push_back(dir + "/tsrdrv.pid");
    return started;
  }

  pid_t Start(int descriptorLimit = 0) {
    const CommandResult started = StartIn(directory_, descriptorLimit);
    EXPECT_EQ(started.ExitCode, 0) << started.Output << ContentOf(directory_ + "/tsrdrv.log");
    return started.ExitCode == 0 ? std::stoi(started.Output) : 0;
  }

  void StopDaemons() {
    for (const std::string& pidFile : pidFiles_) {
      const std::string pid = ContentOf(pidFile);
      if (RunCommand({Script("tsrdrv-stop"), "--pidfile", pidFile}).ExitCode != 0 && !pid.empty())
        ::kill(std::stoi(pid), SIGKILL);
    }
    pidFiles_.clear();
  }

  std::string NewDirectory() {
    directories_.push_back(MakeDirectory());
    return directories_.back();
  }

  int PingFromA(int count) {
    int replies = 0;
    driver_linux_test::RunInNamespace(pair_->A(), [&] { replies = driver_linux_test::Ping(pair_->AddressB(), count); });
    return replies;
  }

  // Echoes one at a time; the round trip of each answered one, in milliseconds.
  std::vector<double> TimedPings(int count) {
    std::vector<double> times;
    driver_linux_test::RunInNamespace(pair_->A(), [&] {
      for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (driver_linux_test::Ping(pair_->AddressB(), 1) == 1)
          times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
    return times;
  }

  driverapi::AdapterHandle InsideHandle(driverapi::TsrApi& api) {
    driverapi::AdapterList list{};
    if (!api.GetTcpipBoundAdaptersInfo(list)) return 0;
    for (std::uint32_t i = 0; i < list.Count && i < driverapi::kMaxAdapters; ++i) {
      if (std::string(list.Names[i]) == "\\DEVICE\\lwa") return list.Handles[i];
    }
    return 0;
  }

  // A client that holds the inside interface in redirect mode and relays its frames, once an echo
  // has gone through it (what the interface caught before the relay's rings were mapped is lost).
  driverapi::AdapterHandle HoldTheInsideInterface() {
    owner_ = driverapi::TsrApi::Connect(Socket());
    const driverapi::AdapterHandle handle = InsideHandle(*owner_);
    EXPECT_NE(handle, 0u);
    EXPECT_TRUE(owner_->SetAdapterMode({handle, driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}));
    relay_ = std::make_unique<ApiRelay>(*owner_, handle);
    for (int attempt = 0; attempt < 10 && PingFromA(1) != 1; ++attempt) {
    }
    return handle;
  }

  bool ServesANewClient(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const auto client = rawclient::Connect(Socket(), true);
      if (client && rawclient::Ask(client.get(), rawclient::VersionRequest(), std::chrono::seconds(1)) == 0u)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string directory_;
  std::vector<std::string> directories_;
  std::vector<std::string> pidFiles_;
  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<driverapi::TsrApi> owner_;
  std::unique_ptr<ApiRelay> relay_;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Pipelines one-frame sends to `adapter` without reading an answer, as fast as the socket takes
// them, up to `count`.
void Pipeline(int socket, driverapi::AdapterHandle adapter, int count) {
  const std::vector<std::uint8_t> request = rawclient::OneFrameSend(adapter);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (int sent = 0; sent < count && Clock::now() < deadline;) {
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(request.size())) {
      ++sent;
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      return;  // the daemon ended the connection
    }
  }
}

TEST_F(HostileClientTest, AClientThatNeverReadsIsDisconnectedAndTheHeldInterfaceKeepsItsRoundTrip) {
  ASSERT_GT(Start(), 0);
  const driverapi::AdapterHandle handle = HoldTheInsideInterface();
  const std::vector<double> before = TimedPings(10);
  ASSERT_EQ(before.size(), 10u) << "the relay carries the echoes";

  // Sends on the held interface, the same way as the owner's echo requests, never reading.
  const auto attacker = rawclient::Connect(Socket());
  ASSERT_TRUE(attacker);
  Pipeline(attacker.get(), handle, 2000);
  const std::vector<double> during = TimedPings(10);
  EXPECT_GE(during.size(), 9u) << "the owner's echoes are lost";
  EXPECT_LT(Median(during), std::max(5 * Median(before), 50.0)) << "before: " << Median(before) << " ms";
  EXPECT_TRUE(rawclient::EndsWithin(attacker.get(), std::chrono::seconds(5))) << "the attacker is still connected";
  EXPECT_EQ(relay_->Stop(), 0) << "the owner's requests failed";
}

struct Crowd {
  const char* Name;
  int DescriptorLimit;  // of the daemon
  int Connections;
};

class ManyConnections : public HostileClientTest, public ::testing::WithParamInterface<Crowd> {};

// More connections than the daemon may serve, or than it has descriptors for: while they are held
// and after they are gone the daemon is idle, and once they are gone it serves the next client.
TEST_P(ManyConnections, TheDaemonRecoversAndStaysIdle) {
  const Crowd& crowd = GetParam();
  const pid_t daemon = Start(crowd.DescriptorLimit);
  ASSERT_GT(daemon, 0);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlimit raised{static_cast<rlim_t>(crowd.Connections) + 256,
                      std::max<rlim_t>(own.rlim_max, static_cast<rlim_t>(crowd.Connections) + 256)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<platform::FileDescriptor> crowdSockets;
  for (int i = 0; i < crowd.Connections; ++i) {
    // A full queue of new connections refuses at once; a few tries, then the next one.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (auto socket = rawclient::Connect(Socket(), true)) {
        crowdSockets.push_back(std::move(socket));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  EXPECT_LT(CpuShare(daemon, std::chrono::seconds(1)), kIdleShare) << "while " << crowdSockets.size() << " are held";
  crowdSockets.clear();

  EXPECT_TRUE(ServesANewClient(std::chrono::seconds(10)));
  EXPECT_LT(CpuShare(daemon, std::chrono::seconds(2)), kIdleShare) << "after they are gone";
  const auto api = driverapi::TsrApi::Connect(Socket(), std::chrono::seconds(2));
  EXPECT_NE(InsideHandle(*api), 0u) << api->Failure();
  ::setrlimit(RLIMIT_NOFILE, &own);
}

INSTANTIATE_TEST_SUITE_P(Crowds, ManyConnections,
                         ::testing::Values(Crowd{"MoreThanTheBound", 1024, 1200},
                                           Crowd{"MoreThanTheDescriptors", 96, 400}),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST_F(HostileClientTest, ASecondDaemonInTheNamespaceRefusesAndTouchesNothing) {
  ASSERT_GT(Start(), 0);
  HoldTheInsideInterface();
  ASSERT_EQ(PingFromA(3), 3);
  const std::string links = LinksOf(pair_->A());
  ASSERT_TRUE(HasCaptureLinks(pair_->A())) << links;

  const std::string second = NewDirectory();
  const CommandResult started = StartIn(second);
  EXPECT_NE(started.ExitCode, 0);
  EXPECT_NE(ContentOf(second + "/tsrdrv.log").find("already runs in this network namespace"), std::string::npos)
      << ContentOf(second + "/tsrdrv.log");
  EXPECT_FALSE(std::filesystem::exists(Socket(second)));
  EXPECT_EQ(LinksOf(pair_->A()), links) << "the first daemon's capture link is gone";
  EXPECT_EQ(PingFromA(3), 3) << "the held interface no longer works";
}

// A socket path that is not a stale socket, or a directory that is not root's alone: the daemon
// says which and exits before it touches anything (left-over-looking capture links stay).
TEST_F(HostileClientTest, ABadSocketPlaceIsRefusedBeforeAnythingIsTouched) {
  Secret secret;
  struct Case {
    const char* Name;
    std::function<std::string(const std::string& dir)> Make;  // the expected message
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& dir) {
         std::ofstream(dir + "/TSRDRV.sock") << "keep me";
         return dir + "/TSRDRV.sock exists and is not a socket; refusing to replace it";
       }},
      {"symlink to a root-only file",
       [&](const std::string& dir) {
         ::symlink(secret.path.c_str(), (dir + "/TSRDRV.sock").c_str());
         return dir + "/TSRDRV.sock exists and is not a socket; refusing to replace it";
       }},
      {"another user's directory",
       [](const std::string& dir) {
         ::chown(dir.c_str(), kOtherUser, kOtherUser);
         ::chmod(dir.c_str(), 0755);
         return "socket directory " + dir + " must be owned by root and writable by nobody else";
       }},
  };
  driver_linux_test::MustRun(
      {"ip", "-n", pair_->A(), "link", "add", "lwk9999", "type", "veth", "peer", "name", "lwu9999"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string dir = NewDirectory();
    const std::string expected = c.Make(dir);
    struct stat before {};
    ::lstat(Socket(dir).c_str(), &before);
    const CommandResult run = RunCommand(
        {"ip", "netns", "exec", pair_->A(), "sh", "-c", "exec \"$0\" --socket \"$1\" 2>&1", TSRDRV_BINARY, Socket(dir)},
        std::chrono::seconds(5));
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Output.find(expected), std::string::npos) << run.Output;
    struct stat after {};
    ::lstat(Socket(dir).c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_NE(LinksOf(pair_->A()).find("lwk9999"), std::string::npos) << "the daemon went on to clean up";
  }
  EXPECT_TRUE(secret.Untouched());
  EXPECT_EQ(ContentOf(directories_[0] + "/TSRDRV.sock"), "keep me");
}

// tsrdrv-start writes the daemon's log and pid file as root: never through a planted link, never
// in a directory another user can change.
TEST_F(HostileClientTest, TheStartScriptWritesThroughNoPlantedLink) {
  Secret secret;
  const std::string planted = NewDirectory();
  ASSERT_EQ(::symlink(secret.path.c_str(), (planted + "/tsrdrv.log").c_str()), 0);
  EXPECT_NE(StartIn(planted).ExitCode, 0);

  const std::string others = NewDirectory();
  ASSERT_EQ(::chown(others.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chmod(others.c_str(), 0755), 0);
  pidFiles_.push_back(directory_ + "/tsrdrv.pid");  // stopped after the test, should it start
  EXPECT_NE(RunCommand({Script("tsrdrv-start"), "--netns", pair_->A(), "--socket", Socket(), "--pidfile",
                        directory_ + "/tsrdrv.pid", "--log", others + "/tsrdrv.log", "--binary", TSRDRV_BINARY})
                .ExitCode,
            0);
  EXPECT_FALSE(std::filesystem::exists(others + "/tsrdrv.log"));
  EXPECT_TRUE(secret.Untouched());
  EXPECT_FALSE(std::filesystem::exists(Socket(planted)));
}

}  // namespace
}  // namespace driver_daemon_test
