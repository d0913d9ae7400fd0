/*
 * Tests the packet pool's two ways of taking buffers and the queue that holds them. A normal take
 * is refused once fewer than a tenth of the buffers are free, while a reserve take can empty the
 * pool. NormalFree counts only buffers taken and given back by normal takes. Every take hands out
 * a buffer whose header is reset and marked with how it was taken.
 */
#include "driver/core/PacketPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FakeDataPlane.h"
#include "driver/core/PacketFields.h"
#include "driver/core/PacketQueue.h"

namespace {

using wire::PacketBuffer;

// Takes normal buffers until `count` are held or the pool first refuses, so the returned size
// shows how many takes the pool allowed.
std::vector<PacketBuffer*> TakeNormal(driver::PacketPool& pool, std::size_t count) {
  std::vector<PacketBuffer*> taken;
  for (std::size_t i = 0; i < count; ++i) {
    PacketBuffer* packet = pool.TakeNormal();
    if (packet == nullptr) break;
    taken.push_back(packet);
  }
  return taken;
}

TEST(PacketPool, TakesGiveACleanHeader) {
  driver::PacketPool pool(20);
  // Dirty every buffer's header, then take them all again.
  std::vector<PacketBuffer*> taken;
  // Reserve takes are not held back by the one-tenth floor, so this loop gets all 20 buffers.
  while (PacketBuffer* packet = pool.TakeReserve()) {
    // Fills each header with a non-zero pattern, so any field that a later take fails to reset
    // shows up as non-zero.
    std::memset(static_cast<void*>(packet), 0xA5, driver::kPacketHeaderSize);
    taken.push_back(packet);
  }
  ASSERT_EQ(taken.size(), 20u);
  for (PacketBuffer* packet : taken) pool.GiveBack(packet);

  // One buffer from each kind of take, so both take paths are checked for the reset and for the
  // mark they leave.
  const std::vector<PacketBuffer*> normal = TakeNormal(pool, 1);
  ASSERT_EQ(normal.size(), 1u);
  PacketBuffer* reserve = pool.TakeReserve();
  ASSERT_NE(reserve, nullptr);
  for (PacketBuffer* packet : {normal[0], reserve}) {
    EXPECT_EQ(drivertest::Copy(packet->DriverReserved[0]), 0u);
    EXPECT_EQ(drivertest::Copy(packet->Direction), 0u);
    EXPECT_EQ(drivertest::Copy(packet->Length), 0u);
    EXPECT_EQ(drivertest::Copy(packet->Flags), 0u);
    EXPECT_EQ(drivertest::Copy(packet->Dot1q), 0u);
    // The reset value of StaticFilterIndex is -1, not zero like the other fields.
    EXPECT_EQ(drivertest::Copy(packet->StaticFilterIndex), -1);
    EXPECT_EQ(driver::VerdictField(*packet), 0u);
  }
  // ReserveField records the kind of take: 0 for a normal take, 1 for a reserve take.
  EXPECT_EQ(driver::ReserveField(*normal[0]), 0u);
  EXPECT_EQ(driver::ReserveField(*reserve), 1u);
}

TEST(PacketPool, NormalTakesStopWhenOnlyATenthIsLeft) {
  driver::PacketPool pool(2048);
  // 2048 / 10 = 204, and 2048 - 1844 = 204, so the pool sits exactly at its floor.
  std::vector<PacketBuffer*> queued = TakeNormal(pool, 1844);
  ASSERT_EQ(queued.size(), 1844u);
  EXPECT_EQ(pool.NormalFree(), 204u);

  // 204 free is still N / 10: one more normal take.
  PacketBuffer* last = pool.TakeNormal();
  ASSERT_NE(last, nullptr);
  queued.push_back(last);
  // After the 1845th take only 203 are free, which is below 204, so the take is refused.
  EXPECT_EQ(pool.TakeNormal(), nullptr);

  // The reserve still serves, without counting.
  PacketBuffer* reserve = pool.TakeReserve();
  ASSERT_NE(reserve, nullptr);
  // NormalFree stays at 203 both after the reserve take and after its give back, because reserve
  // buffers are not counted.
  EXPECT_EQ(pool.NormalFree(), 203u);
  pool.GiveBack(reserve);
  EXPECT_EQ(pool.NormalFree(), 203u);
  EXPECT_EQ(pool.TakeNormal(), nullptr);

  // Giving back one normal buffer allows one normal take again.
  pool.GiveBack(queued.back());
  queued.pop_back();
  EXPECT_EQ(pool.NormalFree(), 204u);
  PacketBuffer* again = pool.TakeNormal();
  EXPECT_NE(again, nullptr);
  pool.GiveBack(again);
  for (PacketBuffer* packet : queued) pool.GiveBack(packet);
  // Every buffer is back, so the count returns to the full 2048.
  EXPECT_EQ(pool.NormalFree(), 2048u);
}

TEST(PacketPool, ReserveTakesEmptyThePoolAndThenEverythingFails) {
  driver::PacketPool pool(100);
  std::vector<PacketBuffer*> normal = TakeNormal(pool, 100);
  EXPECT_EQ(normal.size(), 91u);  // 100 - 91 = 9 < 10
  std::vector<PacketBuffer*> reserve;
  while (PacketBuffer* packet = pool.TakeReserve()) reserve.push_back(packet);
  // The reserve takes the 9 buffers still in the pool, which leaves it physically empty while
  // NormalFree stays at 9.
  EXPECT_EQ(reserve.size(), 9u);
  pool.GiveBack(normal.back());
  normal.pop_back();
  // A normal buffer came back, so a normal take is allowed again and gets it.
  PacketBuffer* packet = pool.TakeNormal();
  ASSERT_NE(packet, nullptr);
  // Giving one back raised NormalFree to 10, so one normal take was allowed. Now the count is 9
  // again and refused, and TakeReserve fails because all 100 buffers are out.
  EXPECT_EQ(pool.TakeNormal(), nullptr);
  EXPECT_EQ(pool.TakeReserve(), nullptr);
  normal.push_back(packet);
  for (PacketBuffer* p : normal) pool.GiveBack(p);
  for (PacketBuffer* p : reserve) pool.GiveBack(p);
  EXPECT_EQ(pool.NormalFree(), 100u);
  // 91 again shows that the reserve give backs did not inflate the count past 100.
  EXPECT_EQ(TakeNormal(pool, 100).size(), 91u);
}

TEST(PacketPool, ConcurrentTakesAndGiveBacksBalance) {
  driver::PacketPool pool(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread mixes the two kinds of take at a different offset and falls back to the
        // reserve when a normal take is refused.
        PacketBuffer* packet = (i + t) % 3 == 0 ? pool.TakeReserve() : pool.TakeNormal();
        if (packet == nullptr) packet = pool.TakeReserve();
        if (packet != nullptr) {
          // Writes into the buffer while holding it, before handing it back.
          packet->Length = static_cast<std::uint32_t>(i);
          pool.GiveBack(packet);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The count balances at 64 only if normal and reserve accounting stay apart under concurrent
  // takes and give backs.
  EXPECT_EQ(pool.NormalFree(), 64u);
  // 64 / 10 = 6, and takes succeed from 64 free down to 6 free, which is 59 takes.
  EXPECT_EQ(TakeNormal(pool, 64).size(), 59u);  // while at least 6 are free
}

TEST(PacketQueue, KeepsOrderAndClearsTheLinkOfWhatLeaves) {
  driver::PacketPool pool(8);
  driver::PacketQueue queue;
  // Popping an empty queue returns nullptr rather than failing.
  EXPECT_EQ(queue.PopFront(), nullptr);
  std::vector<PacketBuffer*> packets = TakeNormal(pool, 3);
  for (PacketBuffer* packet : packets) queue.PushBack(packet);
  EXPECT_EQ(queue.Size(), 3u);

  // The move carries the whole chain over and leaves the source empty.
  driver::PacketQueue moved(std::move(queue));
  EXPECT_TRUE(queue.Empty());
  for (PacketBuffer* expected : packets) {
    PacketBuffer* packet = moved.PopFront();
    EXPECT_EQ(packet, expected);
    // The test name calls DriverReserved[0] the link. Each popped buffer must have it cleared.
    EXPECT_EQ(drivertest::Copy(packet->DriverReserved[0]), 0u);
  }
  EXPECT_TRUE(moved.Empty());
  EXPECT_EQ(moved.PopFront(), nullptr);
  // Usable again after running empty.
  moved.PushBack(packets[1]);
  EXPECT_EQ(moved.PopFront(), packets[1]);
  for (PacketBuffer* packet : packets) pool.GiveBack(packet);
}

}  // namespace
