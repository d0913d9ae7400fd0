#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

  // What went out each way, in order.
  struct SentFrames {
    std::vector<driverapi::SimulatedDriver::SentFrame> Out;  // to the adapter
    std::vector<driverapi::SimulatedDriver::SentFrame> In;   // up to the protocol stack
  };
  // Everything the engine handed over, which must be exactly this many frames each way; markers
  // flushed behind them (see TakeSent) show that nothing more is on its way, without a sleep.
  SentFrames ExpectSent(std::size_t toAdapter, std::size_t toStack) {
    SentFrames sent = TakeSent();
    EXPECT_EQ(sent.Out.size(), toAdapter);
    EXPECT_EQ(sent.In.size(), toStack);
    return sent;
  }

  engine::TEngineCounters Counters() {
    platform::ScopedLock rate(engine.RateLock);
    return engine.Counters;
  }

  // What the send threads handed to the driver since the last call, each way in order. A marker
  // frame forwarded each way behind everything the engine handed over shows when all of it has
  // gone out, since each send queue keeps its order; the markers are not returned, and the
  // driver's record is cleared for the next call.
  SentFrames TakeSent() {
    static const std::vector<std::uint8_t> kMarker{'L', 'W', '-', 'E', 'N', 'D', 0xFF, 0x00, 0xFF};
    {
      platform::ScopedLock rate(engine.RateLock);
      for (std::uint32_t direction : {PACKET_FLAG_ON_SEND, PACKET_FLAG_ON_RECEIVE}) {
        driverapi::PacketBuffer marker = Packet(direction, kMarker);
        engine::Forward(engine, {adapter, &marker}, engine::TForwardRoute::ByDirection);
      }
    }
    const auto ends = [](const auto& frames) { return !frames.empty() && frames.back().Bytes == kMarker; };
    SentFrames sent;
    for (int round = 0;; ++round) {
      sent.Out = driver.SentToAdapter();
      sent.In = driver.SentToStack();
      if (ends(sent.Out) && ends(sent.In)) break;
      if (round == 1000 || !driver.WaitForSent(sent.Out.size() + (ends(sent.Out) ? 0 : 1),
                                               sent.In.size() + (ends(sent.In) ? 0 : 1), 10s)) {
        ADD_FAILURE() << "the marker frames did not come out";
        return {};
      }
    }
    sent.Out.pop_back();
    sent.In.pop_back();
    driver.ClearSent();
    return sent;
  }

  // The first frame byte of each frame: Packet's `fill`, which the tests use as a frame number.
  static std::vector<int> Ids(const std::vector<driverapi::SimulatedDriver::SentFrame>& frames) {
    std::vector<int> ids;
    for (const auto& frame : frames) ids.push_back(frame.Bytes.empty() ? -1 : frame.Bytes[0]);
    return ids;
  }

  // As Start does after a change of the maximum queue size in the options.
  void RecreateQueues(int maxQueueSize) {
    settings.MaxQueueSize = maxQueueSize;
    platform::ScopedLock rate(engine.RateLock);
    engine.CreateQueues(maxQueueSize);
  }

  platform::ManualClock clock;
  driverapi::SimulatedDriver driver{clock};
  ErrorLog errors;
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  engine::TEngine engine;
  driverapi::AdapterHandle adapter;
};

// --- Engines with running threads ---------------------------------------------------------------

// An error sink whose texts a test can wait for, since the engine's threads report on their own.
class WaitableErrorLog {
 public:
  engine::TErrorSink Sink() {
    return [this](const std::string& text) {
      {
        std::lock_guard guard(mutex_);
        texts_.push_back(text);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard guard(mutex_);
    return texts_;
  }
  // Whether at least `count` texts arrived within the timeout.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return texts_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

// Forwards every call to a SimulatedDriver, but while closed holds the send calls at a gate, so
// frames pile up in the engine's send queues as behind a driver that accepts nothing for a while.
class GatedDriver final : public driverapi::DriverApi {
 public:
  explicit GatedDriver(driverapi::SimulatedDriver& inner) : inner_(inner) {}

  void Close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    prompt_.store(false);
  }
  void Open() {
    {
      std::lock_guard guard(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // The next call of that kind for that adapter fails without reaching the driver, so one of
  // several readers can be made to fail.
  void FailOnce(driverapi::AdapterHandle adapter, driverapi::SimulatedDriver::Call call) {
    std::lock_guard guard(mutex_);
    failures_.emplace_back(adapter, call);
  }
  // Makes every read take at least this long, as a driver slower than the traffic would.
  void SetReadDelay(std::chrono::microseconds delay) { readDelay_.store(delay); }
  // Whether `calls` send calls are waiting at the gate within the timeout.
  bool WaitUntilHeld(int calls, std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return held_ >= calls; });
  }

  bool IsDriverLoaded() override { return inner_.IsDriverLoaded(); }
  bool GetTcpipBoundAdaptersInfo(driverapi::AdapterList& list) override {
    return inner_.GetTcpipBoundAdaptersInfo(list);
  }
  bool GetAdapterStatistics(driverapi::AdapterHandle adapter, driverapi::AdapterStatistics& statistics) override {
    return inner_.GetAdapterStatistics(adapter, statistics);
  }
  bool IsNdiswanIp(std::string_view name) override { return inner_.IsNdiswanIp(name); }
  bool IsNdiswanIpv6(std::string_view name) override { return inner_.IsNdiswanIpv6(name); }
  bool IsNdiswanBh(std::string_view name) override { return inner_.IsNdiswanBh(name); }
  bool TsrdrvRequest(driverapi::AdapterOidRequest& request, bool set) override {
    return inner_.TsrdrvRequest(request, set);
  }
  bool SetPacketEvent(driverapi::AdapterHandle adapter, platform::Event* event) override {
    return !Refused(adapter, Call::SetPacketEvent) && inner_.SetPacketEvent(adapter, event);
  }
  bool SetAdapterMode(const driverapi::AdapterMode& mode) override {
    const driverapi::AdapterHandle adapter = mode.Adapter;
    return !Refused(adapter, Call::SetAdapterMode) && inner_.SetAdapterMode(mode);
  }
  bool ReadPackets(driverapi::PacketBatch& batch) override {
    const auto delay = readDelay_.load();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return inner_.ReadPackets(batch);
  }
  bool SendPacketsToAdapter(const driverapi::PacketBatch& batch) override {
    Pass();
    return inner_.SendPacketsToAdapter(batch);
  }
  bool SendPacketsToMstcp(const driverapi::PacketBatch& batch) override {
    Pass();
    return inner_.SendPacketsToMstcp(batch);
  }
  // Once its gate was closed, the driver is one whose sends may wait: the engine then leaves
  // every send to its send threads.
  bool SendsPromptly() const noexcept override { return prompt_.load() && inner_.SendsPromptly(); }
  bool FlushAdapterPacketQueue(driverapi::AdapterHandle adapter) override {
    return inner_.FlushAdapterPacketQueue(adapter);
  }
  bool GetHwPacketFilter(driverapi::AdapterHandle adapter, std::uint32_t& filter) override {
    return !Refused(adapter, Call::GetHwPacketFilter) && inner_.GetHwPacketFilter(adapter, filter);
  }
  bool SetHwPacketFilter(driverapi::AdapterHandle adapter, std::uint32_t filter) override {
    return !Refused(adapter, Call::SetHwPacketFilter) && inner_.SetHwPacketFilter(adapter, filter);
  }

 private:
  using Call = driverapi::SimulatedDriver::Call;

  bool Refused(driverapi::AdapterHandle adapter, Call call) {
    std::lock_guard guard(mutex_);
    const auto it = std::find(failures_.begin(), failures_.end(), std::pair{adapter, call});
    if (it == failures_.end()) return false;
    failures_.erase(it);
    return true;
  }

  void Pass() {
    std::unique_lock guard(mutex_);
    if (!closed_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !closed_; });
    --held_;
  }

  driverapi::SimulatedDriver& inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::atomic<bool> prompt_{true};
  int held_ = 0;
  std::vector<std::pair<driverapi::AdapterHandle, Call>> failures_;
  std::atomic<std::chrono::microseconds> readDelay_{std::chrono::microseconds(0)};
};

using MacAddress = std::array<std::uint8_t, 6>;

// An engine on the real clock with its controller, over a gated simulated driver with three
// Ethernet adapters (A, B, C, in that order in the adapter list). The latency thread releases
// frames by real time here.
class ThreadedEngineTest : public ::testing::Test {
 protected:
  using Mac = MacAddress;
  static constexpr Mac kMacA{0x02, 0, 0, 0, 0, 0x0A};
  static constexpr Mac kMacB{0x02, 0, 0, 0, 0, 0x0B};
  static constexpr Mac kMacC{0x02, 0, 0, 0, 0, 0x0C};
  static constexpr std::uint32_t kFilterA = 0x0B;
  static constexpr std::uint32_t kFilterB = 0x09;

  ThreadedEngineTest() {
    adapterA = driver.AddAdapter({.Name = "ethA", .Mac = kMacA, .HwFilter = kFilterA});
    adapterB = driver.AddAdapter({.Name = "ethB", .Mac = kMacB, .HwFilter = kFilterB});
    adapterC = driver.AddAdapter({.Name = "ethC", .Mac = kMacC});
    rates.AddBuiltInRates();
    rates.Add(config::TShapingRate("Slowest", "1200"));
    rates.Sort();
    engine.FixedSeed = 12345;
  }

  ~ThreadedEngineTest() override {
    // A send thread held at the gate would keep the engine from ending.
    gate.Open();
    controller.StopEmulation();
  }

  driverapi::AdapterList Adapters() {
    driverapi::AdapterList list{};
    EXPECT_TRUE(driver.GetTcpipBoundAdaptersInfo(list));
    return list;
  }

  // Starts with the adapter at that position of the current list selected.
  bool Start(int index, const engine::TBridgeSetting& bridge = {}) {
    return controller.StartEmulation(Adapters(), index, bridge, settings, rates);
  }

  // Polls for state that no event announces (about 1 ms apart, at most `timeout`).
  template <typename Condition>
  static bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return condition();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A reader switches its adapter to redirect mode once it runs.
  bool WaitForMode(driverapi::AdapterHandle handle, std::uint32_t mode) {
    return WaitUntil([&] { return driver.Mode(handle) == mode; });
  }

  // Waits (bounded) for exactly these numbers of frames out each way: nothing more may follow,
  // since the send threads drain completely before they wait again.
  void ExpectSentExactly(std::size_t toAdapter, std::size_t toStack) {
    EXPECT_TRUE(driver.WaitForSent(toAdapter, toStack, 5s));
    EXPECT_FALSE(driver.WaitForSent(toAdapter + 1, 0, 20ms));
    EXPECT_FALSE(driver.WaitForSent(0, toStack + 1, 20ms));
  }

  // An Ethernet frame between two MAC addresses with a sequence number after the header; at least
  // 18 bytes long.
  static std::vector<std::uint8_t> EthernetFrame(const Mac& dst, const Mac& src, std::uint32_t sequence,
                                                 std::size_t length = 100) {
    std::vector<std::uint8_t> frame(dst.begin(), dst.end());
    frame.insert(frame.end(), src.begin(), src.end());
    frame.insert(frame.end(), {0x08, 0x00});
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
    frame.resize(std::max(length, frame.size()), 0x5A);
    return frame;
  }

  static std::uint32_t SequenceOf(const std::vector<std::uint8_t>& frame) {
    std::uint32_t sequence = 0;
    for (int i = 0; i < 4; ++i) sequence |= std::uint32_t{frame.at(14 + i)} << (8 * i);
    return sequence;
  }

  engine::TEngineCounters Counters() {
    platform::ScopedLock rate(engine.RateLock);
    return engine.Counters;
  }

  // The driver's control calls for one adapter, in order.
  std::vector<std::string> CallsOf(driverapi::AdapterHandle handle) const {
    const std::string h = std::to_string(handle);
    std::vector<std::string> calls;
    for (const std::string& call : driver.Calls()) {
      if (call.find("(" + h + ",") != std::string::npos || call.find("(" + h + ")") != std::string::npos)
        calls.push_back(call);
    }
    return calls;
  }

  WaitableErrorLog errors;
  driverapi::SimulatedDriver driver;
  GatedDriver gate{driver};
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  engine::TEngine engine{gate, errors.Sink()};
  engine::TEngineController controller{engine};
  driverapi::AdapterHandle adapterA = 0, adapterB = 0, adapterC = 0;
};

}  // namespace engine_test
