#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "driver/core/AdapterQueue.h"
#include "driver/core/Modes.h"
#include "driver/core/Parameters.h"
#include "wire/Records.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

class DataPlane;
class PacketPool;

// Numbers as the adapter's lifecycle defines them; anything below Running is not running.
enum class AdapterState : std::uint32_t { Pausing = 2, Paused = 3, Running = 6 };

inline constexpr std::uint32_t kMaxMtu = 1500;
inline constexpr std::uint32_t kDefaultPacketFilter = 0x0B;  // directed, multicast, broadcast

// What the binding knows of an interface when it appears.
struct AdapterInfo {
  std::string Name;  // interface name, e.g. "eth0"
  std::uint32_t InterfaceIndex = 0;
  std::uint32_t Medium = wire::NdisMedium802_3;
  MacAddress Address{};
  // The receive filter the interface has now (0x20 when it is already promiscuous).
  std::uint32_t PacketFilter = kDefaultPacketFilter;
};

// One attached interface. Shared by the adapter table, the binding (for its frames) and the
// requests working on it; it lives until the last of them lets go. The table, not the context,
// says whether it is still attached.
//
// State, mode, MTU, address and packet filter are single atomic words the data path reads without
// a lock. Changes of mode and packet filter are serialized by the control lock, which is held
// across the DataPlane calls they make, so hooks follow the mode exactly.
class AdapterContext {
 public:
  AdapterContext(wire::AdapterHandle handle, AdapterInfo info, const Parameters& parameters, PacketPool& pool,
                 DataPlane& dataPlane);
  AdapterContext(const AdapterContext&) = delete;
  AdapterContext& operator=(const AdapterContext&) = delete;

  wire::AdapterHandle Handle() const noexcept { return handle_; }
  const std::string& Name() const noexcept { return info_.Name; }
  std::uint32_t InterfaceIndex() const noexcept { return info_.InterfaceIndex; }
  std::uint32_t Medium() const noexcept { return info_.Medium; }

  AdapterState State() const noexcept { return static_cast<AdapterState>(state_.load()); }
  bool IsRunning() const noexcept { return state_.load() >= static_cast<std::uint32_t>(AdapterState::Running); }
  void SetState(AdapterState state) noexcept { state_.store(static_cast<std::uint32_t>(state)); }

  MacAddress Address() const noexcept;
  void SetAddress(const MacAddress& address) noexcept;

  // The MTU as stored (at most 1500) and as reported to clients (less "MTUDecrement", not below 0).
  std::uint32_t Mtu() const noexcept { return mtu_.load(); }
  void SetMtu(std::uint32_t mtu) noexcept;
  std::uint32_t ReportedMtu() const noexcept;
  std::uint32_t ReportedTotalSize() const noexcept;

  // The data path's one read per frame.
  std::uint32_t Mode() const noexcept { return mode_.load(std::memory_order_relaxed); }
  // Stores the mode and switches the hooks when it crosses 0, whoever owns the adapter; the owner
  // is left as it was. False, with the mode unchanged, when the binding refused or the adapter is
  // detached.
  bool SetMode(std::uint32_t mode) EXCLUDES(controlLock_);
  enum class ModeChange { Done, Refused, NotOwner };
  // A client's mode change. A non-zero mode makes `session` the owner until it sets 0 or lets the
  // adapter go (ResetIfOwnedBy); meanwhile any other session's change is NotOwner.
  ModeChange SetModeFor(std::uint64_t session, std::uint32_t mode) EXCLUDES(controlLock_);
  // The session whose non-zero mode is in force, 0 when none (the startup mode is nobody's): only
  // that session's rings take this adapter's frames, and only it may read, flush or filter them.
  std::uint64_t Owner() const noexcept { return owner_.load(std::memory_order_relaxed); }
  // Whether `session` may touch what the owner holds: the owner itself, or anyone while unowned.
  bool OpenTo(std::uint64_t session) const noexcept {
    const std::uint64_t owner = Owner();
    return owner == 0 || owner == session;
  }

  std::uint32_t PacketFilter() const noexcept { return packetFilter_.load(); }
  // Takes or drops promiscuous membership when bit 0x20 changes, stores the filter and signals
  // the packet-filter event. False, with nothing changed, when the binding refused or the adapter
  // is detached.
  bool SetPacketFilter(std::uint32_t filter) EXCLUDES(controlLock_);

  AdapterQueue& Queue() noexcept { return queue_; }

  // Held by a send from the moment it is checked until its frames are out, one per way (to the
  // wire, up the stack). A client's next send may arrive on another connection while an answered
  // batch is still being injected; waiting here keeps the frames in the order the client sent them.
  platform::Lock& InjectionOrder(bool toProtocols) noexcept { return injectionOrder_[toProtocols ? 1 : 0]; }

  // User references: held by every request while it works on the adapter; pause waits them out.
  void AddReference() noexcept { references_.fetch_add(1); }
  void DropReference() noexcept;
  // True once no reference is held; false when `bound` passed first. Looks every 30 ms at most.
  bool WaitForReferences(std::chrono::milliseconds bound);

  // Back to "StartupMode", unowned, with the queue given back and both events dropped.
  void Reset() EXCLUDES(controlLock_);
  // Reset, when `session` owns the adapter; false otherwise.
  bool ResetIfOwnedBy(std::uint64_t session) EXCLUDES(controlLock_);

  // Frames the daemon took off the path without handing them to user mode: no buffer or ring
  // slot left, or the adapter not running. A static filter's or the loopback filter's drop is
  // what the client asked for and is not counted.
  void CountDrop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  // The interface is gone: not running, hooks removed, then as Reset. Mode and filter can no
  // longer change.
  void Detach() EXCLUDES(controlLock_);

 private:
  const wire::AdapterHandle handle_;
  const AdapterInfo info_;
  const std::uint32_t startupMode_;
  const std::uint32_t mtuDecrement_;
  DataPlane& dataPlane_;

  std::atomic<std::uint32_t> state_{static_cast<std::uint32_t>(AdapterState::Paused)};
  std::atomic<std::uint64_t> address_;  // the six bytes in the low 48 bits
  std::atomic<std::uint32_t> mtu_{kMaxMtu};
  std::atomic<std::uint32_t> mode_{0};
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint32_t> packetFilter_;

  platform::Lock controlLock_;
  bool detached_ GUARDED_BY(controlLock_) = false;

  bool SwitchMode(std::uint32_t mode) REQUIRES(controlLock_);

  std::atomic<int> references_{0};
  platform::Lock referenceLock_;  // only orders a waiter's look before a dropper's wake-up
  std::condition_variable_any referencesDropped_;

  AdapterQueue queue_;
  std::array<platform::Lock, 2> injectionOrder_;
};

// A user reference on an adapter, dropped when this goes out of scope.
class AdapterRef {
 public:
  AdapterRef() noexcept = default;
  // Adopts a reference already added to `adapter`.
  explicit AdapterRef(std::shared_ptr<AdapterContext> adapter) noexcept : adapter_(std::move(adapter)) {}
  ~AdapterRef() {
    if (adapter_) adapter_->DropReference();
  }
  AdapterRef(AdapterRef&& other) noexcept = default;
  AdapterRef& operator=(AdapterRef&& other) noexcept {
    std::swap(adapter_, other.adapter_);
    return *this;
  }
  AdapterRef(const AdapterRef&) = delete;
  AdapterRef& operator=(const AdapterRef&) = delete;

  explicit operator bool() const noexcept { return adapter_ != nullptr; }
  AdapterContext* operator->() const noexcept { return adapter_.get(); }
  AdapterContext& operator*() const noexcept { return *adapter_; }
  // Keeps the object alive without holding up a pause.
  std::shared_ptr<AdapterContext> Object() const noexcept { return adapter_; }

 private:
  std::shared_ptr<AdapterContext> adapter_;
};

}  // namespace driver
