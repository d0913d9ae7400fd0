/*
 * Keeps one interface's control state. The atomics are read by the data path without a lock, while
 * mode and packet-filter changes are serialized by the control lock and drive the DataPlane's
 * hooks and promiscuous membership. SetModeFor gives a session ownership; Reset, ResetIfOwnedBy
 * and Detach clear it, return to the startup mode and reset the queue outside the control lock.
 * User references are counted apart from these and waited out with a bounded loop.
 */
#include "driver/core/AdapterContext.h"

#include <algorithm>

#include "driver/core/DataPlane.h"

namespace driver {

namespace {

constexpr std::uint32_t kPromiscuous = wire::NDIS_PACKET_TYPE_PROMISCUOUS;
constexpr std::uint32_t kEthernetHeader = 14;
constexpr std::chrono::milliseconds kReferenceLook{30};

std::uint64_t Pack(const MacAddress& address) noexcept {
  std::uint64_t packed = 0;
  // Byte i fills bits 8*i..8*i+7, which Address() reverses.
  for (std::size_t i = 0; i < address.size(); ++i) packed |= std::uint64_t{address[i]} << (8 * i);
  return packed;
}

std::uint32_t LessDecrement(std::uint32_t value, std::uint32_t decrement) noexcept {
  // Saturates at 0: an MTU of 1500 with a decrement of 100 reports 1400, and with a decrement of
  // 2000 reports 0.
  return value > decrement ? value - decrement : 0;
}

}  // namespace

AdapterContext::AdapterContext(wire::AdapterHandle handle, AdapterInfo info, const Parameters& parameters,
                               PacketPool& pool, DataPlane& dataPlane)
    : handle_(handle),
      info_(std::move(info)),
      startupMode_(parameters.StartupMode),
      mtuDecrement_(parameters.MTUDecrement),
      dataPlane_(dataPlane),
      address_(Pack(info_.Address)),
      packetFilter_(info_.PacketFilter),
      queue_(pool) {}

MacAddress AdapterContext::Address() const noexcept {
  const std::uint64_t packed = address_.load();
  MacAddress address;
  for (std::size_t i = 0; i < address.size(); ++i) address[i] = static_cast<std::uint8_t>(packed >> (8 * i));
  return address;
}

void AdapterContext::SetAddress(const MacAddress& address) noexcept { address_.store(Pack(address)); }

void AdapterContext::SetMtu(std::uint32_t mtu) noexcept { mtu_.store(std::min(mtu, kMaxMtu)); }

std::uint32_t AdapterContext::ReportedMtu() const noexcept { return LessDecrement(Mtu(), mtuDecrement_); }

std::uint32_t AdapterContext::ReportedTotalSize() const noexcept {
  // The 14-byte header is added before capping and decrementing, so a stored MTU of 1500 gives
  // 1514, capped at the largest frame size.
  const auto total = std::min<std::uint32_t>(Mtu() + kEthernetHeader, wire::kMaxFrameSize);
  return LessDecrement(total, mtuDecrement_);
}

bool AdapterContext::SetMode(std::uint32_t mode) {
  platform::ScopedLock guard(controlLock_);
  return SwitchMode(mode);
}

AdapterContext::ModeChange AdapterContext::SetModeFor(std::uint64_t session, std::uint32_t mode) {
  platform::ScopedLock guard(controlLock_);
  if (!OpenTo(session)) return ModeChange::NotOwner;
  if (!SwitchMode(mode)) return ModeChange::Refused;
  // Ownership is set only after the hooks accepted the mode, and setting 0 gives it up.
  owner_.store(mode != 0 ? session : 0, std::memory_order_relaxed);
  return ModeChange::Done;
}

bool AdapterContext::SwitchMode(std::uint32_t mode) {
  // Detach sets detached_ under this same lock, so no hooks go in after it.
  if (detached_) return false;
  const std::uint32_t old = mode_.load();
  if (mode == old) return true;
  // Hooks go in before the mode and come out after it, so a frame caught in the change passes.
  if (old == 0) {
    if (!dataPlane_.InstallHooks(*this, mode)) return false;
  } else if (mode != 0) {
    if (!dataPlane_.UpdateHooks(*this, mode)) return false;
  }
  mode_.store(mode);
  if (mode == 0) dataPlane_.RemoveHooks(*this);
  return true;
}

bool AdapterContext::SetPacketFilter(std::uint32_t filter) {
  {
    platform::ScopedLock guard(controlLock_);
    if (detached_) return false;
    const bool promiscuous = (filter & kPromiscuous) != 0;
    // SetPromiscuous is called only when bit 0x20 flips; other bits are just stored.
    if (promiscuous != ((packetFilter_.load() & kPromiscuous) != 0) &&
        !dataPlane_.SetPromiscuous(*this, promiscuous)) {
      return false;
    }
    packetFilter_.store(filter);
  }
  // Signalled outside the control lock, even when the filter did not change.
  queue_.SignalFilterEvent();
  return true;
}

void AdapterContext::DropReference() noexcept {
  // fetch_sub returns the old count, so 1 means this drop reached zero.
  if (references_.fetch_sub(1) == 1) {
    // Under the lock, so a waiter between its look and its wait cannot miss this.
    platform::ScopedLock guard(referenceLock_);
    referencesDropped_.notify_all();
  }
}

bool AdapterContext::WaitForReferences(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  platform::ScopedLock guard(referenceLock_);
  while (references_.load() > 0) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline is fixed on entry, so early wake-ups never extend the total wait.
    if (now >= deadline) return false;
    // condition_variable_any releases and retakes the lock itself; the guard still owns it afterwards.
    referencesDropped_.wait_for(referenceLock_,
                                std::min<std::chrono::steady_clock::duration>(kReferenceLook, deadline - now));
  }
  return true;
}

void AdapterContext::Reset() {
  {
    platform::ScopedLock guard(controlLock_);
    // Ownership and the queue are reset whatever SwitchMode returns.
    SwitchMode(startupMode_);
    owner_.store(0, std::memory_order_relaxed);
  }
  queue_.Reset();
}

bool AdapterContext::ResetIfOwnedBy(std::uint64_t session) {
  {
    platform::ScopedLock guard(controlLock_);
    // Session 0 is refused, since it would otherwise match an unowned adapter's owner of 0.
    if (session == 0 || Owner() != session) return false;
    SwitchMode(startupMode_);
    owner_.store(0, std::memory_order_relaxed);
  }
  queue_.Reset();
  return true;
}

void AdapterContext::Detach() {
  {
    platform::ScopedLock guard(controlLock_);
    if (detached_) return;
    // Set first, so later mode and filter changes return false.
    detached_ = true;
    SetState(AdapterState::Paused);
    // Hooks are removed only when a non-zero mode was in force.
    if (mode_.exchange(startupMode_) != 0) dataPlane_.RemoveHooks(*this);
    owner_.store(0, std::memory_order_relaxed);
  }
  queue_.Reset();
}

}  // namespace driver
