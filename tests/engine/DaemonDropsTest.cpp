// The daemon's own drops on the run's adapters reach the engine's counters.
#include "tests/engine/EngineFixture.h"

namespace engine_test {
namespace {

using DaemonDropsTest = ThreadedEngineTest;

// Only drops after the start, and only those of the run's adapter, count; the ones of the last
// part of a second are in the counters once the run has stopped.
TEST_F(DaemonDropsTest, CountedFromTheStartForTheRunsAdapterOnly) {
  driver.AddDropped(adapterA, 5);
  ASSERT_TRUE(Start(0));
  driver.AddDropped(adapterA, 7);
  driver.AddDropped(adapterB, 3);
  EXPECT_EQ(controller.Tick().Counters.DaemonDropped, 7u);

  driver.AddDropped(adapterA, 2);
  controller.StopEmulation();
  platform::ScopedLock rate(engine.RateLock);
  EXPECT_EQ(engine.Counters.DaemonDropped, 9u);
}

TEST_F(DaemonDropsTest, ABridgeCountsBothOfItsAdapters) {
  const engine::TBridgeSetting bridge{true, "\\DEVICE\\ethA", "\\DEVICE\\ethB"};
  ASSERT_TRUE(Start(0, bridge));
  driver.AddDropped(adapterA, 4);
  driver.AddDropped(adapterB, 6);
  driver.AddDropped(adapterC, 100);
  EXPECT_EQ(controller.Tick().Counters.DaemonDropped, 10u);
}

}  // namespace
}  // namespace engine_test
