#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/EmulationSettings.h"
#include "config/ShapingRate.h"
#include "driverapi/SimulatedDriver.h"
#include "engine/ApplySettings.h"
#include "engine/Controller.h"
#include "engine/Engine.h"
#include "engine/Pipeline.h"
#include "tests/selection/FrameBuilder.h"

namespace engine_test {

using namespace std::chrono_literals;
using driverapi::PACKET_FLAG_ON_RECEIVE;
using driverapi::PACKET_FLAG_ON_SEND;

// Collects what the engine's threads report.
class ErrorLog {
 public:
  engine::TErrorSink Sink() {
    return [this](const std::string& text) {
      std::lock_guard guard(mutex_);
      texts_.push_back(text);
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard guard(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// An engine on a simulated driver with one adapter, the built-in rates and default settings.
// Tests drive the pipeline directly (Push) or through the controller's threads.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine(driver, errors.Sink(), clock) {
    adapter = driver.AddAdapter({"eth0", {0x02, 0, 0, 0, 0, 0x10}});
    rates.AddBuiltInRates();
    rates.Sort();
    engine.FixedSeed = 12345;
    {
      platform::ScopedLock rate(engine.RateLock);
      engine.Random.Seed(12345);
      engine.CreateQueues(settings.MaxQueueSize);
    }
  }

  ~EngineTest() override {
    platform::ScopedLock rate(engine.RateLock);
    engine.FreeQueues();
  }

  void Apply(engine::TSettingsSection section = engine::ssAll) {
    engine::ApplySettings(engine, section, settings, rates);
  }

  void SetRate(const char* name) {
    settings.RateIndex = rates.IndexOfName(name);
    ASSERT_GE(settings.RateIndex, 0) << name;
  }

  // A frame as a reader would hand it to the pipeline.
  static driverapi::PacketBuffer Packet(std::uint32_t direction, std::size_t length = 100, std::uint8_t fill = 0) {
    driverapi::PacketBuffer packet{};
    packet.Direction = direction;
    packet.Length = static_cast<std::uint32_t>(length);
    packet.StaticFilterIndex = -1;
    for (std::size_t i = 0; i < length; ++i) packet.Frame[i] = static_cast<std::uint8_t>(fill + i);
    return packet;
  }

  static driverapi::PacketBuffer Packet(std::uint32_t direction, const std::vector<std::uint8_t>& bytes) {
    driverapi::PacketBuffer packet = Packet(direction, 0);
    packet.Length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(packet.Frame, bytes.data(), bytes.size());
    return packet;
  }

  void Push(driverapi::PacketBuffer packet, engine::TForwardRoute route = engine::TForwardRoute::ByDirection) {
    engine::ProcessFrame(engine, {adapter, &packet}, route, nullptr);
  }

  // Waits (bounded) for the send threads to hand over the expected frames.
  void ExpectSent(std::size_t toAdapter, std::size_t toStack) {
    EXPECT_TRUE(driver.WaitForSent(toAdapter, toStack, 10s));
    // Nothing more may follow: the send threads drain completely before they wait again.
    EXPECT_FALSE(driver.WaitForSent(toAdapter + 1, 0, 20ms));
    EXPECT_FALSE(driver.WaitForSent(0, toStack + 1, 20ms));
  }

  engine::TEngineCounters Counters() {
    platform::ScopedLock rate(engine.RateLock);
    return engine.Counters;
  }

  platform::ManualClock clock;
  driverapi::SimulatedDriver driver{clock};
  ErrorLog errors;
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  engine::TEngine engine;
  driverapi::AdapterHandle adapter;
};

}  // namespace engine_test
