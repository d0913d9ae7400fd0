/*
 * Runs the daemon's Linux data plane end to end as root inside a namespace pair. It checks adapter
 * listing, capture links and tcx programs per mode, relayed echoes, capture timestamps, held sends
 * that glue segments into one super-frame, promiscuity through the packet filter, and session
 * close. Each test gets a fresh DaemonRig from the fixture, waits until the monitor reports the
 * inside adapter running, and primes address resolution with a ping. Tests that switch modes and
 * keep the session set mode 0 again before they end.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <cstring>
#include <memory>
#include <string>

#include "wire/ControlCodes.h"
#include "driver/core/Modes.h"
#include "driver/core/RecordBytes.h"
#include "wire/Status.h"
#include "wire/CaptureStamp.h"
#include "platform/Netlink.h"
#include "tests/driver_daemon/DaemonRig.h"
#include "tests/driver_linux/Namespaces.h"
#include "tests/driver_linux/SuperFrames.h"
#include "driver/linux/Checksum.h"
#include "driver/linux/FrameLayout.h"
#include "driver/linux/Segment.h"

namespace driver_daemon_test {
namespace {

using driver_linux_test::NamespacePair;

class DataPlaneTest : public ::testing::Test {
 protected:
  // Skipping leaves rig_ null, so the tests and helpers below never run without root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
    rig_ = std::make_unique<DaemonRig>();
    handle_ = rig_->InsideHandle();
    ASSERT_NE(handle_, 0u);
    // Until the monitor has attached and started the adapter, Adapter() may return null and any
    // mode change would act on nothing.
    ASSERT_TRUE(WaitUntil(rig_->Daemon().Monitor(), [&] { return Adapter() && Adapter()->IsRunning(); }));
    // Resolves B's address first, so that the echo itself is what the mode acts on.
    ASSERT_EQ(rig_->PingFromA(3), 3);
  }

  // Looks the adapter up by handle on every call, so the result is null once the daemon detaches
  // it.
  std::shared_ptr<driver::AdapterContext> Adapter() { return rig_->Daemon().Adapters().FindAttached(handle_); }

  // The kernel's promiscuity counter of the inside link, read over netlink from a thread in
  // namespace A, because the link exists only there; value() throws if the link is not found.
  std::uint32_t Promiscuity() {
    std::uint32_t promiscuity = 0;
    rig_->InA([&] {
      platform::NetlinkSocket netlink;
      promiscuity = platform::FindLink(netlink, std::string(NamespacePair::kInside)).value().Promiscuity;
    });
    return promiscuity;
  }

  // Builds the set-OID record by hand: handle at offset 0, OID at 8, value length 4 at 12, filter
  // at 16, for 20 bytes in all. Only the status comes back; the answer buffer is not checked.
  std::uint32_t SetPacketFilter(std::uint32_t filter) {
    std::uint8_t record[20] = {};
    driver::StoreField(std::span(record), 0, handle_);
    driver::StoreField(std::span(record), 8, wire::OID_GEN_CURRENT_PACKET_FILTER);
    driver::StoreField(std::span(record), 12, std::uint32_t{4});
    driver::StoreField(std::span(record), 16, filter);
    std::uint8_t answer[20] = {};
    driver::RequestArgs args;
    args.Input = record;
    args.Output = answer;
    return rig_->Session().Handle(wire::IOCTL_TSRDRV_SET_OID, args).Status;
  }

  std::unique_ptr<DaemonRig> rig_;
  driverapi::AdapterHandle handle_ = 0;
};

TEST_F(DataPlaneTest, AttachesTheEthernetInterfacesOfItsNamespaceOnly) {
  const driverapi::AdapterList list = rig_->AdapterList();
  ASSERT_EQ(driverapi::AdapterList{list}.Count, 1u);  // lwa; not lo
  EXPECT_STREQ(list.Names[0], "\\DEVICE\\lwa");
  EXPECT_EQ(driverapi::AdapterHandle{list.Handles[0]}, handle_);
  EXPECT_EQ(std::uint16_t{list.Mtu[0]}, 1500);
  std::array<std::uint8_t, 6> mac{};
  rig_->InA([&] {
    platform::NetlinkSocket netlink;
    mac = platform::FindLink(netlink, std::string(NamespacePair::kInside)).value().Mac;
  });
  // The listed MAC must match byte for byte the one the kernel reports for the inside link.
  EXPECT_EQ(std::memcmp(list.Mac[0], mac.data(), mac.size()), 0);
  // Mode 0 costs nothing: no capture veth, no program on the interface.
  EXPECT_FALSE(HasCaptureLinks(rig_->Pair().A()));
  EXPECT_EQ(TcxPrograms(rig_->Pair().A(), rig_->Pair().InsideIndex()), (std::array<int, 2>{0, 0}));
}

TEST_F(DataPlaneTest, RedirectedTrafficFlowsOnlyThroughTheClient) {
  // Redirect in both directions, so a frame reaches the wire or the stack only when a client hands
  // it back.
  ASSERT_EQ(rig_->SetMode(handle_, driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
  EXPECT_TRUE(HasCaptureLinks(rig_->Pair().A())) << LinksOf(rig_->Pair().A());
  EXPECT_EQ(TcxPrograms(rig_->Pair().A(), rig_->Pair().InsideIndex()), (std::array<int, 2>{1, 1}));

  EXPECT_EQ(rig_->PingFromA(2), 0);  // the requests wait in the queue, nobody sends them on
  // A non-empty queue shows the echo requests were captured rather than dropped; they are flushed
  // so the relay below starts from an empty queue.
  EXPECT_GT(Adapter()->Queue().Length(), 0u);
  EXPECT_EQ(rig_->Flush(handle_), wire::STATUS_SUCCESS);

  {
    // Scoped so that the relay's thread is stopped before the mode goes back to 0.
    SessionRelay relay(rig_->Session(), handle_);
    EXPECT_EQ(rig_->PingFromA(3), 3);
    const auto counts = relay.Stop();
    EXPECT_GE(counts.Outgoing, 3);  // echo requests
    EXPECT_GE(counts.Incoming, 3);  // echo replies
    EXPECT_EQ(counts.FailedRequests, 0);
  }

  // Mode 0 must remove both capture links and both tcx programs, and echoes then pass without any
  // client.
  ASSERT_EQ(rig_->SetMode(handle_, 0), wire::STATUS_SUCCESS);
  EXPECT_FALSE(HasCaptureLinks(rig_->Pair().A())) << LinksOf(rig_->Pair().A());
  EXPECT_EQ(TcxPrograms(rig_->Pair().A(), rig_->Pair().InsideIndex()), (std::array<int, 2>{0, 0}));
  EXPECT_EQ(rig_->PingFromA(3), 3);
}

TEST_F(DataPlaneTest, AFrameReadFromTheDaemonCarriesWhenItWasCaptured) {
  ASSERT_EQ(rig_->SetMode(handle_, driver::MODE_SEND_REDIRECT), wire::STATUS_SUCCESS);
  const std::uint64_t before = wire::MonotonicNowNs();
  EXPECT_EQ(rig_->PingFromA(2), 0);  // the requests wait in the queue
  const std::uint64_t after = wire::MonotonicNowNs();

  // Reads at most 16 frames, one per request, stopping at the first request that doesn't succeed;
  // at least one must have been read.
  int read = 0;
  for (int i = 0; i < 16; ++i) {
    wire::PacketBuffer packet{};
    // The read record carries only the adapter handle, at offset 0.
    std::uint8_t record[16] = {};
    driver::StoreField(std::span(record), 0, handle_);
    std::uint8_t answer[16] = {};
    wire::PacketBuffer* packets[1] = {&packet};
    driver::RequestArgs args;
    args.Input = record;
    args.Output = answer;
    args.Packets = packets;
    if (rig_->Session().Handle(wire::IOCTL_TSRDRV_READ_PACKET, args).Status != wire::STATUS_SUCCESS) break;
    ++read;
    // Each stamp must fall between the clock readings taken just before and just after the pings.
    const auto captured = wire::CaptureStamp(packet, after);
    ASSERT_TRUE(captured.has_value()) << "frame " << i;
    EXPECT_GE(*captured, before);
    EXPECT_LE(*captured, after);
  }
  EXPECT_GT(read, 0);
  ASSERT_EQ(rig_->SetMode(handle_, 0), wire::STATUS_SUCCESS);
}

// The TCP payload of this test's flow that B's end of the pair receives within `wait`, and in how
// many frames (a super-frame counts once).
struct Arrived {
  std::vector<std::uint8_t> Payload;
  int Frames = 0;
};
// Polls in 50 ms slices until `bytes` payload bytes have arrived or `wait` runs out, skipping
// non-TCP frames and those whose first transport field is not 40000. With bytes = 1 it returns at
// the first matching frame, so an empty result means nothing came for the whole wait. The
// 70000-byte buffer holds a super-frame up to 64 KiB plus its headers.
Arrived ReceiveFlow(int socket, std::size_t bytes, std::chrono::milliseconds wait) {
  Arrived arrived;
  std::vector<std::uint8_t> buffer(70000);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (arrived.Payload.size() < bytes && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{socket, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    const ssize_t length = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length <= 0) continue;
    const std::span<const std::uint8_t> frame(buffer.data(), static_cast<std::size_t>(length));
    const auto layout = driver::linux_binding::ReadLayout(frame);
    if (!layout || layout->Protocol != driver::linux_binding::kProtocolTcp ||
        driver::linux_binding::Load16(frame.data() + layout->Transport) != 40000)
      continue;
    ++arrived.Frames;
    arrived.Payload.insert(arrived.Payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(layout->Payload),
                           frame.end());
  }
  return arrived;
}

TEST_F(DataPlaneTest, SendsHeldOnAThreadWaitAndThenGoGluedAcrossTheirRequests) {
  ASSERT_EQ(rig_->SetMode(handle_, driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
  // Twenty wire-size segments of one flow, given back in two requests of ten.
  const auto built = driver_linux_test::BuildSuperFrame({.PayloadBytes = 20 * 1448});
  // Cuts the super-frame into wire-size segments; each is written into 1514 bytes (1500 MTU plus a
  // 14-byte Ethernet header) and trimmed to its real length. Expected gathers each segment's
  // payload in order: 20 × 1448 = 28960 bytes.
  const auto plan = driver::linux_binding::PlanSegments(built.Bytes, built.Offload);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::vector<std::uint8_t>> segments;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < plan->Count; ++i) {
    std::vector<std::uint8_t> out(1514);
    out.resize(driver::linux_binding::WriteSegment(*plan, built.Bytes, i, out));
    expected.insert(expected.end(), out.begin() + static_cast<std::ptrdiff_t>(built.Payload), out.end());
    segments.push_back(std::move(out));
  }
  ASSERT_EQ(segments.size(), 20u);
  std::vector<driver::FrameView> views;
  for (const auto& segment : segments) views.push_back({segment, 0});

  const platform::FileDescriptor receiver = rig_->Pair().OpenReceiverInB();

  driver::daemon::LinuxDataPlane& plane = rig_->Daemon().Plane();
  const auto adapter = Adapter();
  ASSERT_TRUE(adapter);
  {
    // While holding, sends from both requests stay with the holder until Send or its end, which
    // lets segments of one flow from separate requests be joined.
    driver::daemon::LinuxDataPlane::HeldSends held(plane);
    held.Hold(true);
    plane.SendToAdapter(*adapter, std::span(views).first(10));
    plane.SendToAdapter(*adapter, std::span(views).subspan(10));
    // 300 ms with nothing of the flow arriving shows the held frames did not leave.
    EXPECT_TRUE(ReceiveFlow(receiver.get(), 1, 300ms).Payload.empty()) << "held frames went early";
    held.Send();
    const Arrived arrived = ReceiveFlow(receiver.get(), expected.size(), 3s);
    EXPECT_EQ(arrived.Payload, expected) << "every byte, in order";
    EXPECT_EQ(arrived.Frames, 1) << "one super-frame across both requests";

    // Not holding: a request's frames go at once, glued only among themselves.
    held.Hold(false);
    plane.SendToAdapter(*adapter, std::span(views).first(10));
    // Ten segments of 1448 bytes: 14480 bytes expected, again as one frame.
    const Arrived alone = ReceiveFlow(receiver.get(), 10 * 1448, 3s);
    EXPECT_EQ(alone.Payload, std::vector(expected.begin(), expected.begin() + 10 * 1448));
    EXPECT_EQ(alone.Frames, 1);

    // Held again and not sent by hand: the holder's end sends them.
    held.Hold(true);
    plane.SendToAdapter(*adapter, std::span(views).subspan(10));
  }
  // These ten left only when `held` went out of scope, so they arrive here, after the block.
  EXPECT_EQ(ReceiveFlow(receiver.get(), 10 * 1448, 3s).Payload,
            std::vector(expected.begin() + 10 * 1448, expected.end()));
  ASSERT_EQ(rig_->SetMode(handle_, 0), wire::STATUS_SUCCESS);
}

TEST_F(DataPlaneTest, EachModeTakesItsOwnDirectionsOutOfThePath) {
  struct Case {
    std::uint32_t Mode;
    bool Outgoing;
    bool Incoming;
  };
  const Case cases[] = {
      {driver::MODE_SEND_REDIRECT, true, false},
      {driver::MODE_RECV_REDIRECT, false, true},
      // Listen: the originals pass on their own, copies are queued.
      {driver::MODE_SEND_LISTEN | driver::MODE_RECV_LISTEN, true, true},
      {driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.Mode);
    ASSERT_EQ(rig_->SetMode(handle_, c.Mode), wire::STATUS_SUCCESS);
    // Listen cases run without a relay: originals pass by themselves, so all three echoes succeed
    // and copies pile up; 6 is three requests plus three replies.
    const bool listening = (c.Mode & (driver::MODE_SEND_LISTEN | driver::MODE_RECV_LISTEN)) != 0;
    if (listening) {
      EXPECT_EQ(rig_->PingFromA(3), 3);
      std::uint32_t queued = Adapter()->Queue().Length();
      EXPECT_GE(queued, 6u);
      // Empties the queue so that the next case does not see these copies; the status is not
      // checked.
      rig_->Flush(handle_);
      continue;
    }
    // Redirect cases need the relay, since otherwise the echoes stall in the queue.
    SessionRelay relay(rig_->Session(), handle_);
    EXPECT_EQ(rig_->PingFromA(3), 3);
    const auto counts = relay.Stop();
    // Together these demand a direction in the mode relays at least 3 frames and a direction
    // outside it relays exactly none.
    EXPECT_EQ(counts.Outgoing >= 3, c.Outgoing);
    EXPECT_EQ(counts.Outgoing == 0, !c.Outgoing);
    EXPECT_EQ(counts.Incoming >= 3, c.Incoming);
    EXPECT_EQ(counts.Incoming == 0, !c.Incoming);
  }
  ASSERT_EQ(rig_->SetMode(handle_, 0), wire::STATUS_SUCCESS);
  EXPECT_FALSE(HasCaptureLinks(rig_->Pair().A()));
}

TEST_F(DataPlaneTest, PromiscuousBitHoldsAMembershipUntilCleared) {
  const std::uint32_t before = Promiscuity();
  ASSERT_EQ(SetPacketFilter(driver::kDefaultPacketFilter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS),
            wire::STATUS_SUCCESS);
  // Setting the promiscuous bit adds one to the counter, and clearing it takes that same one back.
  EXPECT_EQ(Promiscuity(), before + 1);
  ASSERT_EQ(SetPacketFilter(driver::kDefaultPacketFilter), wire::STATUS_SUCCESS);
  EXPECT_EQ(Promiscuity(), before);
}

TEST_F(DataPlaneTest, ClosingTheLastSessionEndsInterception) {
  ASSERT_EQ(rig_->SetMode(handle_, driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
  // No relay runs, so the single echo stays queued and fails.
  EXPECT_EQ(rig_->PingFromA(1), 0);
  // No SetMode(0) comes first: closing the only session by itself must remove the capture links
  // and let echoes pass.
  rig_->Session().Close();
  EXPECT_FALSE(HasCaptureLinks(rig_->Pair().A()));
  EXPECT_EQ(rig_->PingFromA(3), 3);
}

}  // namespace
}  // namespace driver_daemon_test
