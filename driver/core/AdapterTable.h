#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/core/AdapterContext.h"
#include "driver/core/EventHandle.h"
#include "driver/core/Parameters.h"
#include "wire/Records.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

class DataPlane;
class PacketPool;

// How long a pause waits for requests still working on the adapter before it declares the
// adapter paused anyway; those requests then finish against a paused adapter.
inline constexpr std::chrono::milliseconds kPauseBound{2000};

// The attached adapters, newest first, and the two driver-wide events. The binding drives the
// lifecycle from its link notifications: an interface that appears is attached (paused), one
// that goes up is restarted (running), one that goes down is paused, one that disappears is
// detached. Requests find adapters here by handle.
//
// Handles are issued from a counter, never reused while the daemon runs, never 0 and never an
// address. `firstHandle` lets the daemon start each run at a different value, so a handle left
// over from an earlier run does not name an adapter of this one.
//
// Lock order: the table lock before an adapter's locks. DataPlane calls are made without the
// table lock.
class AdapterTable {
 public:
  AdapterTable(const Parameters& parameters, PacketPool& pool, DataPlane& dataPlane,
               wire::AdapterHandle firstHandle = 1);
  AdapterTable(const AdapterTable&) = delete;
  AdapterTable& operator=(const AdapterTable&) = delete;

  // Paused, MTU 1500, mode "StartupMode" (hooks installed for a non-zero one; if the binding
  // refuses them, mode 0), empty queue, no events; listed first. The binding keeps the returned
  // context for its frames.
  std::shared_ptr<AdapterContext> Attach(AdapterInfo info) EXCLUDES(lock_);
  // Stores the MTU (capped at 1500), sets the adapter running and signals the adapter-list event.
  // False for an unknown handle.
  bool Restart(wire::AdapterHandle handle, std::uint32_t mtu) EXCLUDES(lock_);
  // Pausing, then paused once the requests holding the adapter let go or `bound` has passed.
  // False for an unknown handle.
  bool Pause(wire::AdapterHandle handle, std::chrono::milliseconds bound = kPauseBound) EXCLUDES(lock_);
  // Unlisted, hooks removed, mode reset, queue given back, events dropped; the adapter-list event
  // is signalled. Does not wait for requests still holding the adapter (pause first for that);
  // they finish on a context that no longer reaches the binding's hooks. False for an unknown
  // handle.
  bool Detach(wire::AdapterHandle handle) EXCLUDES(lock_);

  // A running adapter with a user reference; empty for an unknown or not running one.
  AdapterRef Find(wire::AdapterHandle handle) EXCLUDES(lock_);
  // Any attached adapter, running or not (for the binding); null when unknown.
  std::shared_ptr<AdapterContext> FindAttached(wire::AdapterHandle handle) const EXCLUDES(lock_);

  // Zeroes `list` and fills it in list order, at most 32 entries.
  void BuildAdapterList(wire::AdapterList& list) const EXCLUDES(lock_);
  std::size_t Count() const EXCLUDES(lock_);

  // `session` registered the event; its close drops it (ReleaseSession).
  void SetAdapterListEvent(EventRef event, std::uint64_t session = 0) noexcept EXCLUDES(eventsLock_);
  // No WAN links exist on this platform, so this event is kept but never signalled.
  void SetWanEvent(EventRef event, std::uint64_t session = 0) noexcept EXCLUDES(eventsLock_);

  // A session closed: every adapter it owns goes back to "StartupMode" with its queue given back
  // and its events dropped, and the events it registered elsewhere are dropped.
  void ReleaseSession(std::uint64_t session) EXCLUDES(lock_, eventsLock_);
  // The attached adapters that a session other than `session` owns.
  std::vector<wire::AdapterHandle> OwnedByOthers(std::uint64_t session) const EXCLUDES(lock_);

  // Every adapter back to "StartupMode" with its queue given back and its events dropped, and both
  // driver-wide events dropped: no client is left to wait on them.
  void ResetAll() EXCLUDES(lock_, eventsLock_);

 private:
  std::shared_ptr<AdapterContext> FindLocked(wire::AdapterHandle handle) const REQUIRES(lock_);
  void SignalAdapterListEvent() noexcept EXCLUDES(eventsLock_);

  const Parameters parameters_;
  PacketPool& pool_;
  DataPlane& dataPlane_;

  mutable platform::Lock lock_ ACQUIRED_BEFORE(eventsLock_);
  // In attach order; the list clients see is this read from the back, newest first.
  std::vector<std::shared_ptr<AdapterContext>> adapters_ GUARDED_BY(lock_);
  wire::AdapterHandle nextHandle_ GUARDED_BY(lock_);

  platform::Lock eventsLock_;
  EventRef adapterListEvent_ GUARDED_BY(eventsLock_);
  EventRef wanEvent_ GUARDED_BY(eventsLock_);
  std::uint64_t adapterListEventSession_ GUARDED_BY(eventsLock_) = 0;
  std::uint64_t wanEventSession_ GUARDED_BY(eventsLock_) = 0;
};

}  // namespace driver
