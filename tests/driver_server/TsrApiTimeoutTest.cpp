// tsrapi against a daemon that does not answer: every call ends within the answer timeout and
// the object says why it closed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "ServerRig.h"
#include "wire/Status.h"
#include "wire/Codec.h"
#include "driver/server/SocketFile.h"
#include "driverapi/TsrApi.h"
#include "platform/Event.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBound{300};
// Room for a slow machine above the bound; far below forever.
constexpr std::chrono::milliseconds kSlack{3000};

// A socket that takes connections and answers the first `answers` requests it reads, then none;
// with `accepting` false it never accepts, and its queue holds one connection.
class StuckDaemon {
 public:
  StuckDaemon(const std::string& path, int answers, bool accepting = true) : answers_(answers) {
    listener_ = platform::FileDescriptor(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = driver::server::AddressOf(path);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), accepting ? 16 : 0) != 0)
      throw std::runtime_error("cannot listen at " + path);
    if (accepting) thread_ = std::thread([this] { Run(); });
  }
  ~StuckDaemon() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::vector<platform::FileDescriptor> clients;
    std::vector<std::uint8_t> message(wire::kMaxRequestSize);
    std::vector<std::uint8_t> answer;
    wire::EncodeResponse(wire::STATUS_SUCCESS, {}, {}, answer);
    for (;;) {
      std::vector<pollfd> waits = {{stop_.fd(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const auto& client : clients) waits.push_back({client.get(), POLLIN, 0});
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;
      if (waits[0].revents != 0) return;
      if (waits[1].revents != 0) clients.emplace_back(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 2; i < waits.size(); ++i) {
        if ((waits[i].revents & POLLIN) == 0) continue;
        if (::recv(waits[i].fd, message.data(), message.size(), 0) <= 0) continue;
        if (answers_ > 0 && ::send(waits[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) --answers_;
      }
    }
  }

  int answers_;
  platform::FileDescriptor listener_;
  platform::Event stop_;
  std::thread thread_;  // last: starts after everything it uses exists
};

TEST(TsrApiTimeout, AnOpenThatGetsNoAnswerFailsWithinTheBound) {
  serverrig::TempDir dir;
  const std::string path = dir.path() + "/TSRDRV.sock";
  StuckDaemon daemon(path, 0);
  const auto start = Clock::now();
  const auto api = driverapi::TsrApi::Connect(path, kBound);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(api->IsDriverLoaded());
  EXPECT_GE(took, kBound - 50ms);
  EXPECT_LT(took, kBound + kSlack);
  EXPECT_EQ(api->Failure(), "tsrdrv did not answer within 300 ms");
}

TEST(TsrApiTimeout, AConnectionTheDaemonDoesNotTakeFailsWithinTheBound) {
  serverrig::TempDir dir;
  const std::string path = dir.path() + "/TSRDRV.sock";
  StuckDaemon daemon(path, 0, false);
  const auto first = driverapi::TsrApi::Connect(path, kBound);  // fills the daemon's queue
  const auto start = Clock::now();
  const auto api = driverapi::TsrApi::Connect(path, kBound);
  EXPECT_LT(Clock::now() - start, kBound + kSlack);
  EXPECT_FALSE(api->IsDriverLoaded());
  EXPECT_EQ(api->Failure(), "cannot connect to " + path + ": Resource temporarily unavailable");
}

TEST(TsrApiTimeout, ADaemonThatStopsAnsweringFailsTheNextCallAndClosesTheObject) {
  serverrig::TempDir dir;
  const std::string path = dir.path() + "/TSRDRV.sock";
  StuckDaemon daemon(path, 1);  // answers the open's version request only
  const auto api = driverapi::TsrApi::Connect(path, kBound);
  ASSERT_EQ(api->Failure(), "") << "the open was answered";

  driverapi::AdapterList list{};
  const auto start = Clock::now();
  EXPECT_FALSE(api->GetTcpipBoundAdaptersInfo(list));
  EXPECT_LT(Clock::now() - start, kBound + kSlack);
  EXPECT_EQ(api->Failure(), "tsrdrv did not answer within 300 ms");
  EXPECT_FALSE(api->IsDriverLoaded()) << "the object is closed";
}

}  // namespace
