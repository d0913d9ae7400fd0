/*
 * Runs the engine and its controller on the daemon's client over a ServerRig. The rig feeds
 * intercepted frames in both directions, and the test checks that each comes back out the right
 * way, in order, with no engine errors.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ServerRig.h"
#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "engine/Controller.h"
#include "engine/Engine.h"

namespace {

using driverapi::PACKET_FLAG_ON_RECEIVE;
using driverapi::PACKET_FLAG_ON_SEND;
using Kind = drivertest::FakeDataPlane::Kind;
using serverrig::Frame;
using serverrig::kOwnAddress;
using serverrig::kRemoteAddress;
using serverrig::WaitUntil;

// The engine, unchanged, on the daemon's client: its reader takes the intercepted frames with
// ReadPackets and its re-injection gives them back with the batch sends.
TEST(EngineOnTsrApi, InterceptedFramesComeBackOutThroughTheDaemon) {
  serverrig::ServerRig rig;
  const auto api = rig.Client();
  ASSERT_TRUE(api->IsDriverLoaded());

  std::mutex errorsLock;
  std::vector<std::string> errors;
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  rates.AddBuiltInRates();
  rates.Sort();
  // The list is guarded so the callback can run on any thread while the test reads the list under
  // the same lock at the end.
  engine::TEngine engine(*api, [&](const std::string& text) {
    std::lock_guard guard(errorsLock);
    errors.push_back(text);
  });
  engine::TEngineController controller(engine);

  driverapi::AdapterList list{};
  ASSERT_TRUE(api->GetTcpipBoundAdaptersInfo(list));
  ASSERT_TRUE(controller.StartEmulation(list, 0, {}, settings, rates));
  // Waits for the adapter's mode to change before any frame arrives, so every frame below meets
  // the mode the emulation set.
  ASSERT_TRUE(WaitUntil([&] { return rig.adapter->Mode() == 3; }));

  std::vector<std::vector<std::uint8_t>> out, in;
  // Sizes and last arguments differ per frame, so a lost or reordered frame makes the comparisons
  // fail.
  for (std::uint8_t i = 0; i < 20; ++i) {
    out.push_back(Frame(60 + i, kRemoteAddress, kOwnAddress, i));
    in.push_back(Frame(1514 - i, kOwnAddress, kRemoteAddress, static_cast<std::uint8_t>(100 + i)));
    EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_SEND, out.back()).Queued);
    EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_RECEIVE, in.back()).Queued);
  }
  // Waits for at least as many frames as were sent; the exact comparisons below also catch extra
  // frames.
  ASSERT_TRUE(WaitUntil([&] {
    return rig.FramesOf(Kind::Send).size() >= out.size() && rig.FramesOf(Kind::Indicate).size() >= in.size();
  }));
  EXPECT_EQ(rig.FramesOf(Kind::Send), out) << "outgoing frames leave on the adapter, in order";
  EXPECT_EQ(rig.FramesOf(Kind::Indicate), in) << "incoming frames go up the stack, in order";

  controller.StopEmulation();
  EXPECT_EQ(rig.adapter->Mode(), 0u);
  // Stopping returns the adapter to mode 0 with nothing left in its queue.
  EXPECT_EQ(rig.adapter->Queue().Length(), 0u);
  std::lock_guard guard(errorsLock);
  // The message is evaluated only on failure, so front() is read only when errors is not empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
