/*
 * Checks that engine::TLatencyQueue hands frames back first in, first out. Each frame is pushed
 * with a number, an adapter, a route, a time and a delay, and read back through Head and Pop. Each
 * case mixes pushes and pops in rounds so that the queue wraps around and grows past what Reserve
 * set aside, then drains it to empty.
 */
#include "engine/LatencyQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace {

using engine::TLatencyQueue;

// Builds a 60-byte outgoing frame whose first four bytes hold n, so NumberOf can read the order
// back.
driverapi::PacketBuffer Numbered(std::uint32_t n) {
  driverapi::PacketBuffer packet{};
  packet.Direction = driverapi::PACKET_FLAG_ON_SEND;
  packet.Length = 60;
  std::memcpy(packet.Frame, &n, sizeof n);
  return packet;
}

// Reads back the number that Numbered stored, with memcpy, so the frame bytes need no alignment.
std::uint32_t NumberOf(const driverapi::PacketBuffer& packet) {
  std::uint32_t n;
  std::memcpy(&n, packet.Frame, sizeof n);
  return n;
}

// Frames leave in the order they came, with their bytes, delay and time, across the ring's wrap
// and across growth past the reserved slots (the queue has no limit).
TEST(LatencyQueueTest, KeepsOrderAcrossWrapAndGrowth) {
  struct Case {
    std::size_t reserved;
    int rounds, pushesPerRound, popsPerRound;
  };
  // The first case wraps 60 frames through 8 slots. The second gains 3 frames a round and outgrows
  // 8 slots by the third round. The third starts with nothing reserved and grows to 180 frames.
  for (const Case& c : {Case{8, 20, 3, 3}, Case{8, 10, 5, 2}, Case{0, 3, 100, 40}}) {
    SCOPED_TRACE(testing::Message() << c.reserved << " slots, +" << c.pushesPerRound << " -" << c.popsPerRound);
    TLatencyQueue queue;
    queue.Reserve(c.reserved);
    const auto start = platform::Clock::Monotonic::time_point(std::chrono::seconds(100));
    std::uint32_t pushed = 0, popped = 0;
    for (int round = 0; round < c.rounds; ++round) {
      for (int k = 0; k < c.pushesPerRound; ++k, ++pushed)
        queue.Push(Numbered(pushed), 7, engine::TForwardRoute::ToAdapter, start + std::chrono::milliseconds(pushed),
                   static_cast<std::int32_t>(pushed % 5));
      // The pop loop stops early on an empty queue; in these cases pops never outrun pushes.
      for (int k = 0; k < c.popsPerRound && !queue.Empty(); ++k, ++popped) {
        const auto& head = queue.Head();
        ASSERT_EQ(NumberOf(head.Packet), popped);
        EXPECT_EQ(head.Packet.Length, 60u);
        EXPECT_EQ(head.Adapter, 7u);
        EXPECT_EQ(head.Route, engine::TForwardRoute::ToAdapter);
        // Frame n was pushed at start plus n ms with a delay of n mod 5, and Due is their sum:
        // frame 7 is due at start + 9 ms.
        EXPECT_EQ(head.Due(), start + std::chrono::milliseconds(popped + popped % 5));
        queue.Pop();
      }
    }
    EXPECT_EQ(queue.Size(), pushed - popped);
    EXPECT_GE(queue.Capacity(), queue.Size());
    while (!queue.Empty()) {
      ASSERT_EQ(NumberOf(queue.Head().Packet), popped++);
      queue.Pop();
    }
    EXPECT_EQ(popped, pushed);
  }
}

}  // namespace
