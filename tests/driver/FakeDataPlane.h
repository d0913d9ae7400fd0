#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/core/AdapterContext.h"
#include "driver/core/DataPlane.h"

namespace drivertest {

// Records every call the core makes into the binding; failures can be switched on per kind.
class FakeDataPlane final : public driver::DataPlane {
 public:
  enum class Kind { Send, Indicate, Promiscuous, LinkState, Install, Update, Remove };

  struct Call {
    Kind What;
    wire::AdapterHandle Adapter;
    std::uint32_t Mode = 0;  // Install, Update
    bool On = false;         // Promiscuous
    std::vector<std::vector<std::uint8_t>> Frames;  // Send, Indicate
    std::vector<std::uint32_t> Dot1q;
  };

  void SendToAdapter(const driver::AdapterContext& adapter, std::span<const driver::FrameView> frames) noexcept override {
    RecordFrames(Kind::Send, adapter, frames);
  }
  void IndicateToProtocols(const driver::AdapterContext& adapter,
                           std::span<const driver::FrameView> frames) noexcept override {
    RecordFrames(Kind::Indicate, adapter, frames);
  }
  bool IndicatesToProtocols(const driver::AdapterContext& adapter) noexcept override {
    return !upOnlyWhenHooked || adapter.Mode() != 0;
  }
  bool SetPromiscuous(const driver::AdapterContext& adapter, bool on) override {
    Record({Kind::Promiscuous, adapter.Handle(), 0, on, {}, {}});
    return !failPromiscuous;
  }
  std::optional<driver::LinkState> QueryLinkState(const driver::AdapterContext& adapter) override {
    Record({Kind::LinkState, adapter.Handle(), 0, false, {}, {}});
    std::unique_lock guard(gateLock_);
    ++gateArrivals_;
    gateChanged_.notify_all();
    gateChanged_.wait(guard, [this] { return !gateClosed_; });
    return linkState;
  }

  // While closed, link-state queries wait inside the daemon: a request that stays in progress for
  // as long as a test needs, without sleeping.
  void CloseGate() {
    std::lock_guard guard(gateLock_);
    gateClosed_ = true;
  }
  void OpenGate() {
    std::lock_guard guard(gateLock_);
    gateClosed_ = false;
    gateChanged_.notify_all();
  }
  // True once `count` queries have reached the gate, within `bound`.
  bool WaitForGateArrivals(int count, std::chrono::milliseconds bound) {
    std::unique_lock guard(gateLock_);
    return gateChanged_.wait_for(guard, bound, [&] { return gateArrivals_ >= count; });
  }
  bool InstallHooks(const driver::AdapterContext& adapter, std::uint32_t mode) override {
    Record({Kind::Install, adapter.Handle(), mode, false, {}, {}});
    return !failHooks;
  }
  bool UpdateHooks(const driver::AdapterContext& adapter, std::uint32_t mode) override {
    Record({Kind::Update, adapter.Handle(), mode, false, {}, {}});
    return !failHooks;
  }
  void RemoveHooks(const driver::AdapterContext& adapter) noexcept override {
    Record({Kind::Remove, adapter.Handle(), 0, false, {}, {}});
  }

  std::vector<Call> Calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  std::vector<Call> CallsOf(Kind kind) const {
    std::vector<Call> found;
    for (const Call& call : Calls())
      if (call.What == kind) found.push_back(call);
    return found;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    calls_.clear();
  }

  bool failHooks = false;
  // As the Linux binding: no way up the stack without the hooks of a non-zero mode.
  bool upOnlyWhenHooked = false;
  bool failPromiscuous = false;
  std::optional<driver::LinkState> linkState = driver::LinkState{};

 private:
  void Record(Call call) noexcept {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  void RecordFrames(Kind kind, const driver::AdapterContext& adapter, std::span<const driver::FrameView> frames) noexcept {
    Call call{kind, adapter.Handle(), 0, false, {}, {}};
    for (const driver::FrameView& frame : frames) {
      call.Frames.emplace_back(frame.Bytes.begin(), frame.Bytes.end());
      call.Dot1q.push_back(frame.Dot1q);
    }
    Record(std::move(call));
  }

  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  bool gateClosed_ = false;
  int gateArrivals_ = 0;
};

// Records are packed, so a field may sit misaligned; GoogleTest binds its operands by reference,
// so tests compare copies.
template <typename T>
T Copy(T value) {
  return value;
}

// A frame of `size` bytes to `destination`, the other bytes counting up from `seed`.
inline std::vector<std::uint8_t> MakeFrame(std::size_t size, const driver::MacAddress& destination,
                                           std::uint8_t seed = 0) {
  std::vector<std::uint8_t> frame(size);
  for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < destination.size() && i < size; ++i) frame[i] = destination[i];
  return frame;
}

inline constexpr driver::MacAddress kOwnAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr driver::MacAddress kForeignAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr driver::MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr driver::MacAddress kMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

}  // namespace drivertest
