#include "driver/linux/Interceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "driver/linux/Offloads.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"
#include "tests/driver_linux/Namespaces.h"
#include "tests/driver_linux/Traffic.h"
#include "wire/CaptureStamp.h"

namespace driver::linux_binding {
namespace {

using namespace driver_linux_test;
using namespace std::chrono_literals;

class InterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    pair_ = std::make_unique<NamespacePair>();
  }

  void TearDown() override {
    interceptor_.reset();
    pair_.reset();
  }

  void StartInterceptor(bool outgoing = true, bool incoming = true) {
    RunInNamespace(pair_->A(), [&] {
      interceptor_ = std::make_unique<Interceptor>(pair_->InsideIndex(), outgoing, incoming);
    });
  }

  int PingFromA(const std::string& address, int count, std::chrono::milliseconds timeout = 1s) {
    int replies = 0;
    RunInNamespace(pair_->A(), [&] { replies = Ping(address, count, timeout); });
    return replies;
  }

  // Programs on the tcx hooks of X (ingress, egress) in namespace A.
  std::array<int, 2> TcxProgramsOnX() {
    std::array<int, 2> counts{};
    RunInNamespace(pair_->A(), [&] {
      counts[0] = CountTcxPrograms(pair_->InsideIndex(), TcxDirection::Ingress);
      counts[1] = CountTcxPrograms(pair_->InsideIndex(), TcxDirection::Egress);
    });
    return counts;
  }

  // The output of `ip -n A -o link`, which lists the capture veth if there is one.
  std::string LinksOfA() { return driver_linux_test::MustRun({"ip", "-n", pair_->A(), "-o", "link", "show"}); }

  std::unique_ptr<NamespacePair> pair_;
  std::unique_ptr<Interceptor> interceptor_;
};

TEST_F(InterceptorTest, RelayedPingCrossesTheDaemonBothWays) {
  StartInterceptor();
  EXPECT_EQ(TcxProgramsOnX(), (std::array<int, 2>{1, 1}));
  const auto links = LinksOfA();
  EXPECT_NE(links.find(KernelEndName(pair_->InsideIndex()) + "@"), std::string::npos) << links;
  EXPECT_NE(links.find(UserEndName(pair_->InsideIndex()) + "@"), std::string::npos) << links;
  RunInNamespace(pair_->A(), [&] {
    const auto& veth = interceptor_->Veth();
    EXPECT_EQ(CountTcxPrograms(veth.KernelEnd(), TcxDirection::Ingress), 1);
    EXPECT_EQ(CountTcxPrograms(veth.UserEnd(), TcxDirection::Ingress), 1);
    platform::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Super-frames reach the daemon whole (it cuts them itself); what its offload header cannot
    // describe the kernel finishes on K.
    int undescribed = 0;
    bool tcpSegmentation = false;
    for (const auto& feature : ReadFeatures(socket.get(), veth.KernelEndName())) {
      if (IsUndescribedOffload(feature.Name)) {
        ++undescribed;
        EXPECT_FALSE(feature.Active && feature.Changeable) << feature.Name;
      }
      if (feature.Name == "tx-tcp-segmentation") tcpSegmentation = feature.Active;
    }
    EXPECT_GT(undescribed, 0);
    EXPECT_TRUE(tcpSegmentation);
  });

  Relay relay(*interceptor_);
  EXPECT_EQ(PingFromA(pair_->AddressB(), 3), 3);
  const Seen seen = relay.Stop();

  EXPECT_GE(seen.Icmp[kOut], 3);  // echo requests leaving A
  EXPECT_GE(seen.Icmp[kIn], 3);   // echo replies arriving at A
  EXPECT_LE(seen.Largest[kOut], kEthernetFrameLimit);
  EXPECT_LE(seen.Largest[kIn], kEthernetFrameLimit);
  EXPECT_EQ(seen.RefusedSends, 0);
}

TEST_F(InterceptorTest, FramesLeaveThePathUntilTheInterceptorIsGone) {
  // Resolves B's address first, so that the echo requests themselves are what gets captured.
  ASSERT_EQ(PingFromA(pair_->AddressB(), 3), 3);

  StartInterceptor();
  EXPECT_EQ(PingFromA(pair_->AddressB(), 2), 0);

  // A buffer too small for the first frame: it is consumed and its whole length reported.
  std::array<std::uint8_t, 20> small{};
  std::uint32_t dot1q = 0;
  const int first = interceptor_->ReadFrame(Direction::Outgoing, small, dot1q);
  EXPECT_GT(first, static_cast<int>(small.size()));
  const Seen outgoing = Drain(*interceptor_, Direction::Outgoing);
  const Seen incoming = Drain(*interceptor_, Direction::Incoming);
  EXPECT_GE(outgoing.Icmp[kOut], 1);
  EXPECT_EQ(incoming.Icmp[kIn], 0);  // B never saw a request, so never answered

  interceptor_.reset();
  EXPECT_EQ(PingFromA(pair_->AddressB(), 3), 3);
  EXPECT_EQ(TcxProgramsOnX(), (std::array<int, 2>{0, 0}));
  const auto links = LinksOfA();
  EXPECT_EQ(links.find(std::string(kKernelEndPrefix)), std::string::npos) << links;
  EXPECT_EQ(links.find(std::string(kUserEndPrefix)), std::string::npos) << links;
}

TEST_F(InterceptorTest, FramesReadCarryTheTimeTheyWereCaptured) {
  ASSERT_EQ(PingFromA(pair_->AddressB(), 3), 3);
  StartInterceptor();
  // The kernel turns its stamps on a moment after the socket asks: the first frames may come
  // without one (and then carry the time of their read).
  EXPECT_EQ(PingFromA(pair_->AddressB(), 1, 100ms), 0);
  Drain(*interceptor_, Direction::Outgoing);
  const std::uint64_t before = wire::MonotonicNowNs();
  EXPECT_EQ(PingFromA(pair_->AddressB(), 2, 500ms), 0);
  // The frames wait in the socket for a while before they are read: their stamps say when they
  // came, not when the read found them.
  std::this_thread::sleep_for(200ms);

  std::vector<std::uint8_t> buffers(CaptureSocket::kMaxFramesPerRead * 2048);
  std::array<CaptureSocket::Frame, CaptureSocket::kMaxFramesPerRead> frames;
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i].Buffer = std::span<std::uint8_t>(buffers.data() + i * 2048, 2048);
  const std::uint64_t read = wire::MonotonicNowNs();
  const int count = interceptor_->ReadFrames(Direction::Outgoing, frames);
  ASSERT_GT(count, 0);
  // The fresh link's own IPv6 chatter (neighbour discovery, listener reports) may be captured
  // during the wait too, and the kernel stamps a frame as it arrives, a few microseconds before it
  // joins the socket's queue: only the echo requests are known to have left, in order, before it.
  std::vector<std::uint64_t> echoes;
  for (int k = 0; k < count; ++k) {
    const auto& frame = frames[static_cast<std::size_t>(k)];
    EXPECT_GE(frame.CapturedNs, before) << k;
    EXPECT_LE(frame.CapturedNs, read) << k;
    if (!IsIcmp(frame.Buffer.first(static_cast<std::size_t>(frame.Length)))) continue;
    echoes.push_back(frame.CapturedNs);
    EXPECT_LE(frame.CapturedNs + 150'000'000, read) << k << ": stamped at least the wait before the read";
  }
  ASSERT_EQ(echoes.size(), 2u);
  // The second request left after the first had waited its whole 500 ms for a reply.
  EXPECT_GE(echoes[1], echoes[0] + 400'000'000);
}

TEST_F(InterceptorTest, OnlyTheCapturedDirectionsReachTheDaemon) {
  struct Case {
    bool Outgoing;
    bool Incoming;
  };
  const Case cases[] = {{true, false}, {false, true}, {false, false}};
  StartInterceptor();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "outgoing " << c.Outgoing << " incoming " << c.Incoming);
    interceptor_->SetCapture(c.Outgoing, c.Incoming);
    Relay relay(*interceptor_);
    EXPECT_EQ(PingFromA(pair_->AddressB(), 3), 3);
    const Seen seen = relay.Stop();
    EXPECT_EQ(seen.Icmp[kOut] >= 3, c.Outgoing);
    EXPECT_EQ(seen.Icmp[kIn] >= 3, c.Incoming);
    EXPECT_EQ(seen.Icmp[kOut] == 0, !c.Outgoing);
    EXPECT_EQ(seen.Icmp[kIn] == 0, !c.Incoming);
  }
}

TEST_F(InterceptorTest, LargeTransfersArriveAsEthernetSizedFramesWithValidChecksums) {
  // Sockets hand the kernel 64 KiB super-frames; the capture veth must split them.
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  StartInterceptor();
  struct Case {
    const char* Name;
    bool FromA;
    int DataDirection;
  };
  const Case cases[] = {{"A sends", true, kOut}, {"B sends", false, kIn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Relay relay(*interceptor_);
    const std::size_t received = c.FromA ? TransferTcp(pair_->A(), pair_->B(), pair_->AddressB(), kBytes)
                                         : TransferTcp(pair_->B(), pair_->A(), pair_->AddressA(), kBytes);
    const Seen seen = relay.Stop();
    EXPECT_EQ(received, kBytes);
    EXPECT_LE(seen.Largest[kOut], kEthernetFrameLimit);
    EXPECT_LE(seen.Largest[kIn], kEthernetFrameLimit);
    // Full-size segments, not a trickle of small ones.
    EXPECT_GT(seen.Largest[c.DataDirection], 1400u);
    EXPECT_GT(seen.Frames[c.DataDirection], static_cast<int>(kBytes / 1514));
  }
}

TEST_F(InterceptorTest, VlanTagIsPutBackIntoCapturedFrames) {
  // The kernel moves a received or sent tag out of the frame into metadata; the daemon must
  // still see the frame as it was on the wire.
  constexpr std::uint16_t kTci = 3 << 13 | 5;  // priority 3, VLAN 5
  std::array<std::uint8_t, 6> macA{};
  std::array<std::uint8_t, 6> macB{};
  RunInNamespace(pair_->A(), [&] {
    platform::NetlinkSocket netlink;
    macA = platform::FindLink(netlink, std::string(NamespacePair::kInside)).value().Mac;
  });
  RunInNamespace(pair_->B(), [&] {
    platform::NetlinkSocket netlink;
    macB = platform::FindLink(netlink, std::string(NamespacePair::kOutside)).value().Mac;
  });
  StartInterceptor();
  struct Case {
    const char* Name;
    Direction Way;
    std::vector<std::uint8_t> Frame;
    std::string SenderNs;
    std::string SenderInterface;
  };
  const Case cases[] = {
      {"incoming", Direction::Incoming, TaggedFrame(macA, macB, kTci), pair_->B(), NamespacePair::kOutside},
      {"outgoing", Direction::Outgoing, TaggedFrame(macB, macA, kTci), pair_->A(), NamespacePair::kInside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RunInNamespace(c.SenderNs, [&] { SendRawFrame(c.SenderInterface, c.Frame); });
    pollfd fd{interceptor_->ReadFd(c.Way), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 5000), 1);
    std::vector<std::uint8_t> buffer(2048);
    std::uint32_t dot1q = 0;
    // The host's own frames (IPv6 router solicitations and the like) may be queued first.
    bool found = false;
    for (int i = 0; i < 32 && !found; ++i) {
      const int length = interceptor_->ReadFrame(c.Way, buffer, dot1q);
      if (length <= 0) break;
      buffer.resize(static_cast<std::size_t>(length));
      found = buffer.size() > 16 && buffer[16] == 0x88 && buffer[17] == 0xb5;
      if (!found) buffer.resize(2048);
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(buffer, c.Frame);
    EXPECT_EQ(dot1q, kTci);
  }
}

TEST_F(InterceptorTest, PromiscuousMembershipEndsWithTheInterceptor) {
  // Packet-socket memberships show in the promiscuity count, not in the administrator's flag.
  const auto holders = [&] {
    std::uint32_t count = 0;
    RunInNamespace(pair_->A(), [&] {
      platform::NetlinkSocket netlink;
      count = platform::FindLink(netlink, pair_->InsideIndex()).value().Promiscuity;
    });
    return count;
  };
  StartInterceptor();
  EXPECT_EQ(holders(), 0u);
  EXPECT_TRUE(interceptor_->SetPromiscuous(true));
  EXPECT_EQ(holders(), 1u);
  EXPECT_TRUE(interceptor_->SetPromiscuous(true));
  EXPECT_EQ(holders(), 1u);
  EXPECT_TRUE(interceptor_->SetPromiscuous(false));
  EXPECT_EQ(holders(), 0u);
  EXPECT_TRUE(interceptor_->SetPromiscuous(true));
  interceptor_.reset();
  EXPECT_EQ(holders(), 0u);
}

TEST_F(InterceptorTest, ConstructionErrorsNameTheStepAndLeaveTheFirstInterceptorWorking) {
  StartInterceptor();
  struct Case {
    int Index;
    std::string Message;
  };
  const Case cases[] = {
      {9999, "RTM_GETLINK 9999: No such device"},
      {pair_->InsideIndex(), "RTM_NEWLINK " + KernelEndName(pair_->InsideIndex()) + ": File exists"},
  };
  for (const auto& c : cases) {
    std::string message;
    RunInNamespace(pair_->A(), [&] {
      try {
        Interceptor second(c.Index);
      } catch (const platform::Error& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(message, c.Message);
  }
  EXPECT_EQ(TcxProgramsOnX(), (std::array<int, 2>{1, 1}));
  Relay relay(*interceptor_);
  EXPECT_EQ(PingFromA(pair_->AddressB(), 3), 3);
}

TEST_F(InterceptorTest, ADaemonThatDiesFailsOpenAndItsVethIsRemovedAtTheNextStart) {
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  platform::FileDescriptor readyRead(ready[0]);
  platform::FileDescriptor readyWrite(ready[1]);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  platform::FileDescriptor holdRead(hold[0]);
  platform::FileDescriptor holdWrite(hold[1]);
  const std::string nsPath = "/run/netns/" + pair_->A();
  const int index = pair_->InsideIndex();
  // No other thread runs here, so the child may use anything after fork.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      holdWrite.reset();
      platform::FileDescriptor ns(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
      if (ns && ::setns(ns.get(), CLONE_NEWNET) == 0) {
        Interceptor interceptor(index);
        const char byte = 1;
        if (::write(readyWrite.get(), &byte, 1) == 1) {
          // Killed while waiting here; the bound only matters if the parent is gone.
          pollfd wait{holdRead.get(), POLLIN, 0};
          ::poll(&wait, 1, 30000);
        }
      }
    } catch (...) {
    }
    ::_exit(1);
  }
  readyWrite.reset();
  pollfd fd{readyRead.get(), POLLIN, 0};
  char byte = 0;
  const bool up = ::poll(&fd, 1, 15000) == 1 && ::read(readyRead.get(), &byte, 1) == 1;
  if (up) {
    EXPECT_EQ(TcxProgramsOnX(), (std::array<int, 2>{1, 1}));
  }
  ::kill(child, SIGKILL);
  holdWrite.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(up) << "the child never intercepted";

  EXPECT_EQ(TcxProgramsOnX(), (std::array<int, 2>{0, 0}));
  EXPECT_EQ(PingFromA(pair_->AddressB(), 3), 3);
  EXPECT_NE(LinksOfA().find(KernelEndName(index) + "@"), std::string::npos);

  int removed = -1;
  RunInNamespace(pair_->A(), [&] { removed = Interceptor::RemoveStaleCaptureLinks(); });
  EXPECT_EQ(removed, 1);
  const auto links = LinksOfA();
  EXPECT_EQ(links.find(std::string(kKernelEndPrefix)), std::string::npos) << links;
  EXPECT_EQ(links.find(std::string(kUserEndPrefix)), std::string::npos) << links;
  // The next interceptor of the same interface starts cleanly.
  StartInterceptor();
  Relay relay(*interceptor_);
  EXPECT_EQ(PingFromA(pair_->AddressB(), 1), 1);
}

TEST(CaptureLinkNames, OnlyPrefixAndIndexMatch) {
  struct Case {
    const char* Name;
    bool Matches;
  };
  const Case cases[] = {{"lwk7", true},   {"lwu123456789", true}, {"lwk", false},    {"lwkx", false},
                        {"lwk7a", false}, {"eth0", false},        {"xlwk7", false}, {"lwa", false}};
  for (const auto& c : cases) EXPECT_EQ(IsCaptureLinkName(c.Name), c.Matches) << c.Name;
  EXPECT_EQ(KernelEndName(2147483647), "lwk2147483647");
  EXPECT_LE(UserEndName(2147483647).size(), 15u);
}

TEST(OffloadSelection, TransmitOffloadsAndReceiveAggregationByName) {
  struct Case {
    const char* Name;
    bool Transmit;
    bool Aggregation;
  };
  const Case cases[] = {
      {"tx-checksum-ip-generic", true, false}, {"tx-scatter-gather", true, false},
      {"tx-tcp-segmentation", true, false},    {"tx-generic-segmentation", true, false},
      {"tx-udp-segmentation", true, false},    {"tx-gso-list", true, false},
      {"tx-vlan-hw-insert", false, false},     {"tx-lockless", false, false},
      {"rx-checksum", false, false},           {"generic-receive-offload", false, true},
      {"rx-gro-list", false, true},            {"large-receive-offload", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTransmitOffload(c.Name), c.Transmit) << c.Name;
    EXPECT_EQ(IsReceiveAggregation(c.Name), c.Aggregation) << c.Name;
  }
}

TEST(OffloadSelection, OnlyWhatTheOffloadHeaderCannotDescribeIsUndescribed) {
  const std::pair<const char*, bool> cases[] = {
      {"tx-checksum-ip-generic", false},   {"tx-scatter-gather", false},     {"tx-tcp-segmentation", false},
      {"tx-tcp6-segmentation", false},     {"tx-tcp-ecn-segmentation", false}, {"tx-udp-segmentation", false},
      {"tx-generic-segmentation", false},  {"tx-checksum-sctp", true},       {"tx-sctp-segmentation", true},
      {"tx-gso-list", true},               {"tx-udp_tnl-segmentation", true}, {"tx-gre-segmentation", true},
      {"tx-tcp-accecn-segmentation", true}, {"tx-vlan-hw-insert", false},    {"rx-gro-list", false},
  };
  for (const auto& [name, undescribed] : cases) EXPECT_EQ(IsUndescribedOffload(name), undescribed) << name;
}

}  // namespace
}  // namespace driver::linux_binding
