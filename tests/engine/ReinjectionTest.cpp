/*
 * Tests how the engine's send threads queue forwarded frames and hand them to the simulated
 * driver. A test gate can hold the send thread on its first frame, so the frames that follow
 * collect in its queue, and opening the gate shows how they are grouped into driver calls. Every
 * frame carries a sequence number. This lets each test check the order of frames, their adapter
 * and their direction on the driver's records, along with the engine counters and the error texts.
 */
#include <future>

#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

using driverapi::AdapterHandle;
using driverapi::SimulatedDriver;

constexpr MacAddress kRemote{0x02, 0, 0, 0, 0, 0x99};

class ReinjectionTest : public ThreadedEngineTest {
 protected:
  // Builds a value-initialized driver buffer that carries the given bytes, with StaticFilterIndex
  // set to -1; the caller must keep the bytes within the size of Frame.
  static driverapi::PacketBuffer Buffer(std::uint32_t direction, const std::vector<std::uint8_t>& bytes) {
    driverapi::PacketBuffer packet{};
    packet.Direction = direction;
    packet.Length = static_cast<std::uint32_t>(bytes.size());
    packet.StaticFilterIndex = -1;
    std::memcpy(packet.Frame, bytes.data(), bytes.size());
    return packet;
  }

  // Numbers the frame by sequence so the driver's records show the order it left in; the route
  // defaults to ByDirection.
  void Hand(AdapterHandle adapter, std::uint32_t direction, std::uint32_t sequence,
            engine::TForwardRoute route = engine::TForwardRoute::ByDirection) {
    driverapi::PacketBuffer packet = Buffer(direction, EthernetFrame(kRemote, kMacA, sequence));
    engine::Forward(engine, {adapter, &packet}, route);
  }
};

TEST_F(ReinjectionTest, InterleavedAdaptersGoOutInQueueOrderInBatchesOfOneAdapter) {
  struct Run {
    AdapterHandle adapter;
    int frames;
  };
  for (const std::uint32_t direction : {PACKET_FLAG_ON_SEND, PACKET_FLAG_ON_RECEIVE}) {
    const bool toStack = direction == PACKET_FLAG_ON_RECEIVE;
    SCOPED_TRACE(toStack ? "to the stack" : "to the adapter");
    driver.ClearSent();
    // The first frame keeps the send thread at the gate, so the rest wait in its queue together.
    gate.Close();
    // Frame 0 for adapterB is the one held at the gate, which is why order starts with adapterB
    // and the first expected send call carries it alone.
    Hand(adapterB, direction, 0);
    ASSERT_TRUE(gate.WaitUntilHeld(1, 5s));
    // 175 frames in all: the held one plus 100 + 3 + 1 + 70 queued, and each frame's sequence
    // equals its index in order.
    const Run runs[] = {{adapterA, 100}, {adapterB, 3}, {adapterA, 1}, {adapterB, 70}};
    std::vector<AdapterHandle> order{adapterB};
    for (const Run& run : runs) {
      for (int i = 0; i < run.frames; ++i) {
        Hand(run.adapter, direction, static_cast<std::uint32_t>(order.size()));
        order.push_back(run.adapter);
      }
    }
    gate.Open();
    if (toStack)
      ExpectSentExactly(0, order.size());
    else
      ExpectSentExactly(order.size(), 0);

    // Batches never mix adapters and hold at most 63 frames, so the run of 100 splits into 63 and
    // 37 and the run of 70 into 63 and 7; the runs of 3 and 1 each go out as one call.
    const std::vector<SimulatedDriver::SendCall> expected = {
        {adapterB, 1, toStack},  {adapterA, 63, toStack}, {adapterA, 37, toStack}, {adapterB, 3, toStack},
        {adapterA, 1, toStack},  {adapterB, 63, toStack}, {adapterB, 7, toStack}};
    const auto calls = driver.SendCalls();
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].Adapter, expected[i].Adapter) << "call " << i;
      EXPECT_EQ(calls[i].Count, expected[i].Count) << "call " << i;
      EXPECT_EQ(calls[i].ToStack, expected[i].ToStack) << "call " << i;
    }
    const auto sent = toStack ? driver.SentToStack() : driver.SentToAdapter();
    ASSERT_EQ(sent.size(), order.size());
    // Sequence i at position i shows that splitting the queue into per-adapter batches kept queue
    // order across adapters.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(SequenceOf(sent[i].Bytes), i);
      EXPECT_EQ(sent[i].Adapter, order[i]) << "frame " << i;
      EXPECT_EQ(sent[i].Direction, direction) << "frame " << i;
    }
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ReinjectionTest, RouteDecidesTheWayOut) {
  struct Case {
    std::uint32_t direction;
    engine::TForwardRoute route;
    bool toStack;
    std::uint32_t sentDirection;
  };
  // ByDirection sends SEND frames to the adapter and RECEIVE frames to the stack. ToAdapter always
  // goes to the adapter, and its record shows direction SEND even for a received frame.
  const Case cases[] = {
      {PACKET_FLAG_ON_SEND, engine::TForwardRoute::ByDirection, false, PACKET_FLAG_ON_SEND},
      {PACKET_FLAG_ON_RECEIVE, engine::TForwardRoute::ByDirection, true, PACKET_FLAG_ON_RECEIVE},
      // A frame the bridge received from the network leaves through the adapter it travels with.
      {PACKET_FLAG_ON_RECEIVE, engine::TForwardRoute::ToAdapter, false, PACKET_FLAG_ON_SEND},
      {PACKET_FLAG_ON_SEND, engine::TForwardRoute::ToAdapter, false, PACKET_FLAG_ON_SEND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "direction " << c.direction << ", route "
                                      << (c.route == engine::TForwardRoute::ToAdapter ? "ToAdapter" : "ByDirection"));
    driver.ClearSent();
    // A full 1514-byte frame with the bridged flag and a Dot1q value, so the checks show the copy
    // keeps its bytes, flags and Dot1q unchanged whichever way it leaves.
    const auto bytes = EthernetFrame(kRemote, kMacB, 42, 1514);
    driverapi::PacketBuffer packet = Buffer(c.direction, bytes);
    packet.Flags = driverapi::PACKET_FLAG_BRIDGED;
    packet.Dot1q = 0x2005;
    engine::Forward(engine, {adapterB, &packet}, c.route);
    ExpectSentExactly(c.toStack ? 0 : 1, c.toStack ? 1 : 0);
    const auto sent = c.toStack ? driver.SentToStack() : driver.SentToAdapter();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Adapter, adapterB);
    EXPECT_EQ(sent[0].Direction, c.sentDirection);
    EXPECT_EQ(sent[0].Flags, driverapi::PACKET_FLAG_BRIDGED);
    EXPECT_EQ(sent[0].Dot1q, 0x2005u);
    EXPECT_EQ(sent[0].Bytes, bytes);
  }
}

TEST_F(ReinjectionTest, BurstBeyondTheSendQueueLosesTheExcessUncounted) {
  constexpr std::uint32_t kCapacity = engine::TSendThread::kQueueCapacity;
  constexpr std::uint32_t kExcess = 50;
  gate.Close();
  // The gate is closed before Start, so the first frame the reader redirects is held inside the
  // send thread.
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(WaitForMode(adapterA, 3));
  // The first frame holds the send thread at the gate; the next ones fill its queue and overflow it.
  ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, 0, 60)));
  ASSERT_TRUE(gate.WaitUntilHeld(1, 5s));
  for (std::uint32_t i = 1; i <= kCapacity + kExcess; ++i)
    ASSERT_TRUE(driver.Arrive(adapterA, PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, i, 60)));
  // All 1 + capacity + excess frames count as released, including the 50 that found the send queue
  // full; waiting for that count means every arrival has passed the engine before the gate opens.
  ASSERT_TRUE(WaitUntil([&] { return Counters().OutReleasedPackets == 1 + kCapacity + kExcess; }, 30s));

  gate.Open();
  // Only the held frame and a full queue reach the driver; the 50 extra frames are gone, while
  // OutDropped and InDropped stay 0.
  ExpectSentExactly(1 + kCapacity, 0);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 1u + kCapacity);
  // The frames that found the queue full are the ones missing: the last ones.
  EXPECT_EQ(SequenceOf(sent.front().Bytes), 0u);
  EXPECT_EQ(SequenceOf(sent.back().Bytes), kCapacity);
  const engine::TEngineCounters counters = Counters();
  EXPECT_EQ(counters.OutReleasedPackets, 1u + kCapacity + kExcess);
  EXPECT_EQ(counters.OutDropped, 0u);
  EXPECT_EQ(counters.InDropped, 0u);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(ReinjectionTest, ADirectClaimIsGivenOnlyToAnIdleWayAndFramesQueuedMeanwhileLeaveAfterItsOwn) {
  // This is the send thread used by the SEND-direction frame handed with the ByDirection route
  // below, which is why that frame waits behind the claim.
  engine::TSendThread& sender = engine.SendOutgoing();
  const auto claimElsewhere = [&] {
    // A std::mutex may not be tried twice by its owner: another thread asks.
    return std::async(std::launch::async, [&] { return sender.TryClaimDirect().Held(); }).get();
  };
  // This claim stays held through the checks below, until Send hands over the staged frames.
  auto claim = sender.TryClaimDirect();
  ASSERT_TRUE(claim.Held());
  Hand(adapterA, PACKET_FLAG_ON_SEND, 2);  // queued behind the claim: the send thread must wait
  EXPECT_FALSE(claimElsewhere());
  std::this_thread::sleep_for(50ms);  // time for a send thread that ignored the claim to send
  EXPECT_EQ(driver.SentCount(), 0u);

  // Frames 0 and 1 are staged for the claim, while frame 2 is already queued; the expected order
  // 0, 1, 2 shows the claimed frames go out ahead of what was queued while the claim was held.
  engine::TStagedFrame frames[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    frames[i].Adapter = adapterA;
    frames[i].Packet = Buffer(PACKET_FLAG_ON_SEND, EthernetFrame(kRemote, kMacA, i));
  }
  claim.Send(frames, 2);
  EXPECT_FALSE(claim.Held());
  ExpectSentExactly(3, 0);
  const auto sent = driver.SentToAdapter();
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(SequenceOf(sent[i].Bytes), i);
  // Once the thread's queue is empty the way is idle again, until a driver may hold sends.
  ASSERT_TRUE(WaitUntil([&] { return claimElsewhere(); }));
  // With the gate closed, a claim from another thread is refused even though the queue is empty.
  gate.Close();
  EXPECT_FALSE(claimElsewhere());
  gate.Open();
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace engine_test
