/*
 * Keeps the attached adapters in a vector guarded by lock_ and the two driver-wide events under
 * eventsLock_. Lifecycle steps look an adapter up under the table lock and release that lock
 * before calling into the adapter, whose mode and detach calls reach the DataPlane. ReleaseSession
 * and ResetAll work on a copy of the vector for the same reason. Find is the request path: it adds
 * a user reference before checking that the adapter is running, which is what lets Pause wait for
 * requests already inside.
 */
#include "driver/core/AdapterTable.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace driver {

namespace {

constexpr std::string_view kDevicePrefix = "\\DEVICE\\";

// The field is zeroed beforehand and at most 255 bytes are written, so it stays zero-terminated.
void CopyName(const std::string& interfaceName, char (&field)[wire::kAdapterNameSize]) {
  std::string name(kDevicePrefix);
  name += interfaceName;
  // Copies at most sizeof field - 1 bytes and writes no terminator of its own. Example: interface
  // eth0 gives the prefix followed by eth0, and a longer name is cut short.
  std::memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
}

}  // namespace

AdapterTable::AdapterTable(const Parameters& parameters, PacketPool& pool, DataPlane& dataPlane,
                           wire::AdapterHandle firstHandle)
    : parameters_(parameters), pool_(pool), dataPlane_(dataPlane), nextHandle_(firstHandle == 0 ? 1 : firstHandle) {}

std::shared_ptr<AdapterContext> AdapterTable::Attach(AdapterInfo info) {
  wire::AdapterHandle handle;
  {
    platform::ScopedLock guard(lock_);
    // Post-increment hands out the current value. When the counter wraps to 0 it skips to 1, so 0
    // is never issued.
    handle = nextHandle_++;
    if (nextHandle_ == 0) nextHandle_ = 1;
  }
  auto adapter = std::make_shared<AdapterContext>(handle, std::move(info), parameters_, pool_, dataPlane_);
  // A context starts at mode 0; switching it installs the hooks a non-zero "StartupMode" needs.
  adapter->SetMode(parameters_.StartupMode);
  // The adapter is listed only after SetMode returns, so no request can find it before its startup
  // mode is in place. push_back puts it last, which the client list reads as first.
  platform::ScopedLock guard(lock_);
  adapters_.push_back(adapter);
  return adapter;
}

// A linear scan by handle; the caller holds lock_. It returns a shared owner, so the context stays
// alive through a concurrent Detach for as long as the caller keeps it.
std::shared_ptr<AdapterContext> AdapterTable::FindLocked(wire::AdapterHandle handle) const {
  const auto found = std::find_if(adapters_.begin(), adapters_.end(),
                                  [handle](const auto& adapter) { return adapter->Handle() == handle; });
  return found == adapters_.end() ? nullptr : *found;
}

std::shared_ptr<AdapterContext> AdapterTable::FindAttached(wire::AdapterHandle handle) const {
  platform::ScopedLock guard(lock_);
  return FindLocked(handle);
}

bool AdapterTable::Restart(wire::AdapterHandle handle, std::uint32_t mtu) {
  const auto adapter = FindAttached(handle);
  if (!adapter) return false;
  // The MTU is stored before the adapter goes running and before the event is signalled, so a
  // client that re-reads the list on the signal sees the new value.
  adapter->SetMtu(mtu);
  adapter->SetState(AdapterState::Running);
  SignalAdapterListEvent();
  return true;
}

bool AdapterTable::Pause(wire::AdapterHandle handle, std::chrono::milliseconds bound) {
  const auto adapter = FindAttached(handle);
  if (!adapter) return false;
  // Pausing first makes Find refuse new requests, because it only hands out running adapters.
  // WaitForReferences then waits, up to `bound`, for references already taken.
  adapter->SetState(AdapterState::Pausing);
  adapter->WaitForReferences(bound);
  adapter->SetState(AdapterState::Paused);
  return true;
}

bool AdapterTable::Detach(wire::AdapterHandle handle) {
  std::shared_ptr<AdapterContext> adapter;
  {
    platform::ScopedLock guard(lock_);
    const auto found = std::find_if(adapters_.begin(), adapters_.end(),
                                    [handle](const auto& entry) { return entry->Handle() == handle; });
    if (found == adapters_.end()) return false;
    // Moved out and erased under the lock, so Find stops seeing the adapter at once. The context's
    // own Detach runs after the lock is released, and the moved shared_ptr keeps the context alive
    // until then.
    adapter = std::move(*found);
    adapters_.erase(found);
  }
  adapter->Detach();
  SignalAdapterListEvent();
  return true;
}

AdapterRef AdapterTable::Find(wire::AdapterHandle handle) {
  platform::ScopedLock guard(lock_);
  auto adapter = FindLocked(handle);
  if (!adapter) return {};
  // Referenced before the state is read: a pause that starts now sees this reference and waits.
  adapter->AddReference();
  AdapterRef reference(std::move(adapter));
  // The state is checked only after AddReference; an adapter that is not running gives an empty
  // result.
  if (!reference->IsRunning()) return {};
  return reference;
}

void AdapterTable::BuildAdapterList(wire::AdapterList& list) const {
  std::memset(static_cast<void*>(&list), 0, sizeof list);
  platform::ScopedLock guard(lock_);
  // Entries beyond kMaxAdapters are left out. i counts from the back of the vector, so with [A, B,
  // C] slot 0 gets C, slot 1 gets B and slot 2 gets A.
  const std::size_t count = std::min<std::size_t>(adapters_.size(), wire::kMaxAdapters);
  for (std::size_t i = 0; i < count; ++i) {
    const AdapterContext& adapter = *adapters_[adapters_.size() - 1 - i];
    CopyName(adapter.Name(), list.Names[i]);
    list.Handles[i] = adapter.Handle();
    list.Medium[i] = adapter.Medium();
    // Other media would show their WAN local address; there are no WAN links here, so zeros.
    if (adapter.Medium() == wire::NdisMedium802_3) {
      const MacAddress address = adapter.Address();
      std::memcpy(list.Mac[i], address.data(), address.size());
    }
    list.Mtu[i] = static_cast<std::uint16_t>(adapter.Mtu());
  }
  list.Count = static_cast<std::uint32_t>(count);
}

std::size_t AdapterTable::Count() const {
  platform::ScopedLock guard(lock_);
  return adapters_.size();
}

void AdapterTable::SetAdapterListEvent(EventRef event, std::uint64_t session) noexcept {
  platform::ScopedLock guard(eventsLock_);
  // The earlier event moves into the parameter and is released after the guard has let the lock
  // go. The new registration's session replaces the earlier one's.
  adapterListEvent_.swap(event);
  adapterListEventSession_ = session;
}

void AdapterTable::SetWanEvent(EventRef event, std::uint64_t session) noexcept {
  platform::ScopedLock guard(eventsLock_);
  wanEvent_.swap(event);
  wanEventSession_ = session;
}

void AdapterTable::ReleaseSession(std::uint64_t session) {
  // 0 is the session of registrations made with the default argument, and no session is numbered
  // 0, so 0 releases nothing.
  if (session == 0) return;
  std::vector<std::shared_ptr<AdapterContext>> adapters;
  {
    platform::ScopedLock guard(lock_);
    // Copied so that adapter resets, which may call into the DataPlane, run without the table
    // lock.
    adapters = adapters_;
  }
  for (const auto& adapter : adapters) {
    // An adapter this session owns is reset, which also drops its events. On any other adapter,
    // only the events this session registered on its queue are dropped.
    if (!adapter->ResetIfOwnedBy(session)) adapter->Queue().DropEventsOf(session);
  }
  // Declared before the guard, so the dropped events are destroyed after eventsLock_ is released.
  EventRef adapterListEvent, wanEvent;
  platform::ScopedLock guard(eventsLock_);
  if (adapterListEventSession_ == session) adapterListEvent_.swap(adapterListEvent);
  if (wanEventSession_ == session) wanEvent_.swap(wanEvent);
}

std::vector<wire::AdapterHandle> AdapterTable::OwnedByOthers(std::uint64_t session) const {
  std::vector<wire::AdapterHandle> owned;
  platform::ScopedLock guard(lock_);
  for (const auto& adapter : adapters_) {
    // OpenTo is false for an adapter held by a session other than `session`. Unowned adapters and
    // those `session` owns are left out.
    if (!adapter->OpenTo(session)) owned.push_back(adapter->Handle());
  }
  return owned;
}

void AdapterTable::SignalAdapterListEvent() noexcept {
  platform::ScopedLock guard(eventsLock_);
  // Signalled under eventsLock_, so a concurrent replace or release cannot drop the event in the
  // middle of the signal.
  if (adapterListEvent_) adapterListEvent_->Signal();
}

void AdapterTable::ResetAll() {
  std::vector<std::shared_ptr<AdapterContext>> adapters;
  {
    platform::ScopedLock guard(lock_);
    adapters = adapters_;
  }
  // Every adapter is reset whoever owns it, using the same copy-then-release pattern as
  // ReleaseSession.
  for (const auto& adapter : adapters) adapter->Reset();
  EventRef adapterListEvent, wanEvent;
  platform::ScopedLock guard(eventsLock_);
  adapterListEvent_.swap(adapterListEvent);
  wanEvent_.swap(wanEvent);
}

}  // namespace driver
