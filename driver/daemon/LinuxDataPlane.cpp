/*
 * Keeps one entry per adapter handle in a map guarded by lock_. An entry may hold an interceptor
 * set by InstallHooks, a plain send socket made on demand by SendToAdapter, and a socket holding
 * promiscuous membership. Every change to interceptors rebuilds hooked_ and bumps generation_, and
 * hooksChanged_ wakes the frame loop to re-read them. Frame sends take lock_ as readers, while
 * setup and teardown take it exclusively. A HeldSends scope on the calling thread diverts
 * injections into per-adapter groups that go out together when it sends.
 */
#include "driver/daemon/LinuxDataPlane.h"

#include <linux/ethtool.h>
#include <linux/if.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string>

#include "driver/core/AdapterContext.h"
#include "driver/core/Modes.h"
#include "driver/daemon/LinkMessages.h"
#include "driver/daemon/Log.h"
#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

constexpr std::uint64_t kBitsPerMegabit = 1000000;

// The HeldSends alive on this thread, if any. Its constructor sets this and its destructor clears
// it, which is how Inject finds it without a parameter.
thread_local LinuxDataPlane::HeldSends* heldSends = nullptr;

platform::FileDescriptor OpenEthtoolSocket() {
  return platform::FileDescriptor(platform::SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
}

MediaConnectState ConnectState(const LinkRecord& link) {
  switch (link.OperState) {
    case IF_OPER_UP:
      return MediaConnectState::Connected;
    // With the operational state unknown, the carrier decides. No carrier reading gives Unknown. A
    // carrier on an interface that is administratively up gives Connected, and anything else gives
    // Disconnected.
    case IF_OPER_UNKNOWN:
      // Drivers that do not track an operational state still report their carrier.
      if (!link.Carrier) return MediaConnectState::Unknown;
      return *link.Carrier && (link.Flags & IFF_UP) != 0 ? MediaConnectState::Connected
                                                         : MediaConnectState::Disconnected;
    default:
      // Every other operational state, such as down or dormant, counts as disconnected.
      return MediaConnectState::Disconnected;
  }
}

// Speed and duplex as the interface's driver reports them; unknown where it reports nothing.
void ReadSpeed(int ethtoolFd, const std::string& name, LinkState& state) {
  ethtool_cmd command{};
  command.cmd = ETHTOOL_GSET;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&command);
  // When the driver does not answer the ethtool request, the ioctl fails and state stays as the
  // caller made it.
  if (::ioctl(ethtoolFd, SIOCETHTOOL, &request) < 0) return;
  const std::uint32_t speed = ethtool_cmd_speed(&command);
  // The driver reports megabits per second, and 0 or SPEED_UNKNOWN mean no reading. A reading of
  // 1000 becomes 1000 * 1000000 = 1000000000 bits per second, the same for both directions.
  if (speed != 0 && speed != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
    state.TransmitSpeed = state.ReceiveSpeed = speed * kBitsPerMegabit;
  }
  // Any other duplex value leaves Duplex as it was.
  if (command.duplex == DUPLEX_FULL) state.Duplex = MediaDuplexState::Full;
  if (command.duplex == DUPLEX_HALF) state.Duplex = MediaDuplexState::Half;
}

}  // namespace

bool LinuxDataPlane::CapturesOutgoing(std::uint32_t mode) noexcept {
  return (mode & (MODE_SEND_REDIRECT | MODE_SEND_LISTEN)) != 0;
}

bool LinuxDataPlane::CapturesIncoming(std::uint32_t mode) noexcept {
  return (mode & (MODE_RECV_REDIRECT | MODE_RECV_LISTEN | MODE_RECV_FOREIGN)) != 0;
}

LinuxDataPlane::LinuxDataPlane(std::uint32_t wakeLatency)
    : ethtool_(OpenEthtoolSocket()), wakeLimit_(WakeLatencyLimit(wakeLatency)) {}

// The entries are swapped out under the lock and hooked_ is rebuilt from the now empty map. The
// interceptors and sockets are then destroyed when the local map leaves scope, after the lock is
// released.
LinuxDataPlane::~LinuxDataPlane() {
  std::map<wire::AdapterHandle, Entry> entries;
  {
    platform::ScopedLock guard(lock_);
    entries.swap(entries_);
    RebuildHooked();
  }
}

namespace {

// The frames' bytes, a batch at a time, for the sockets' many-frame sends.
template <typename Send>
void SendInBatches(std::span<const FrameView> frames, Send&& send) {
  // Frames go out 64 at a time from a stack array, so 150 frames become calls with 64, 64 and 22.
  constexpr std::size_t kBatch = 64;
  std::array<std::span<const std::uint8_t>, kBatch> bytes;
  for (std::size_t at = 0; at < frames.size(); at += kBatch) {
    const std::size_t count = std::min(kBatch, frames.size() - at);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = frames[at + i].Bytes;
    send(std::span<const std::span<const std::uint8_t>>(bytes.data(), count));
  }
}

}  // namespace

LinuxDataPlane::HeldSends::HeldSends(LinuxDataPlane& plane) noexcept : plane_(plane) { heldSends = this; }

LinuxDataPlane::HeldSends::~HeldSends() {
  // Sending on destruction means frames still held go out even when the holder's scope ends early.
  Send();
  heldSends = nullptr;
}

// Only a HeldSends whose holding_ flag is set captures injections; otherwise Inject sends at once.
LinuxDataPlane::HeldSends* LinuxDataPlane::Holding() noexcept {
  return heldSends != nullptr && heldSends->holding_ ? heldSends : nullptr;
}

void LinuxDataPlane::HeldSends::Add(wire::AdapterHandle adapter, bool upTheStack, std::span<const FrameView> frames) {
  Group* group = nullptr;
  // Frames join the group for the same adapter and direction. groups_ keeps its vectors between
  // turns and used_ counts the live ones, so a later Add reuses earlier allocations.
  for (std::size_t i = 0; i < used_; ++i) {
    if (groups_[i].Adapter == adapter && groups_[i].UpTheStack == upTheStack) group = &groups_[i];
  }
  if (group == nullptr) {
    // A new Group is appended only when every existing one is in use.
    if (used_ == groups_.size()) groups_.emplace_back();
    group = &groups_[used_++];
    group->Adapter = adapter;
    group->UpTheStack = upTheStack;
    group->Frames.clear();
  }
  // Only the byte spans are kept, not copies, so the frames' bytes must stay valid until Send
  // runs.
  for (const FrameView& frame : frames) group->Frames.push_back(frame.Bytes);
}

void LinuxDataPlane::HeldSends::Send() noexcept {
  for (std::size_t i = 0; i < used_; ++i) {
    Group& group = groups_[i];
    {
      // The lock is taken per group and the interceptor looked up again. Frames for an adapter
      // unhooked since Add are dropped rather than sent.
      platform::ReaderLock guard(plane_.lock_);
      if (linux_binding::Interceptor* interceptor = plane_.HookedInterceptor(group.Adapter)) {
        if (group.UpTheStack) {
          interceptor->SendUpTheStack(group.Frames);
        } else {
          interceptor->SendToWire(group.Frames);
        }
      }
    }
    group.Frames.clear();
  }
  // Groups are emptied but not freed; resetting used_ makes them reusable.
  used_ = 0;
}

linux_binding::Interceptor* LinuxDataPlane::HookedInterceptor(wire::AdapterHandle handle) const {
  const auto found = entries_.find(handle);
  return found != entries_.end() ? found->second.Interceptor.get() : nullptr;
}

void LinuxDataPlane::Inject(linux_binding::Interceptor& interceptor, wire::AdapterHandle handle, bool upTheStack,
                            std::span<const FrameView> frames) noexcept {
  // Reached with lock_ held for reading. While a HeldSends is holding, frames are queued instead
  // and go out later through its Send, which takes the lock itself.
  if (HeldSends* held = Holding()) {
    held->Add(handle, upTheStack, frames);
    return;
  }
  SendInBatches(frames, [&](auto batch) {
    if (upTheStack) {
      interceptor.SendUpTheStack(batch);
    } else {
      interceptor.SendToWire(batch);
    }
  });
}

void LinuxDataPlane::SendToAdapter(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept {
  {
    // First, under the shared lock: a hooked adapter sends through its interceptor, possibly
    // deferred by HeldSends.
    platform::ReaderLock guard(lock_);
    if (linux_binding::Interceptor* interceptor = HookedInterceptor(adapter.Handle())) {
      Inject(*interceptor, adapter.Handle(), false, frames);
      return;
    }
  }
  // Otherwise the lock is taken exclusively because the entry may be created. The interceptor is
  // checked again since InstallHooks may have set it between the two locks; that send bypasses any
  // HeldSends.
  platform::ScopedLock guard(lock_);
  auto found = entries_.find(adapter.Handle());
  if (found != entries_.end() && found->second.Interceptor) {
    linux_binding::Interceptor& interceptor = *found->second.Interceptor;
    SendInBatches(frames, [&](auto batch) { interceptor.SendToWire(batch); });
    return;
  }
  try {
    if (found == entries_.end()) found = entries_.try_emplace(adapter.Handle()).first;
    Entry& entry = found->second;
    if (!entry.PlainSend) {
      // The socket is made inside the home namespace whatever thread asked, and it is kept in the
      // entry for later sends with the injection mark.
      const HomeNamespace::Entered inside(home_);
      entry.PlainSend = std::make_unique<linux_binding::SendSocket>(static_cast<int>(adapter.InterfaceIndex()),
                                                                    linux_binding::kInjectionMark);
    }
    linux_binding::SendSocket& plain = *entry.PlainSend;
    SendInBatches(frames, [&](auto batch) { plain.SendMany(batch); });
  } catch (const std::exception& error) {
    // Lost like frames the wire refuses; the next batch tries again.
    Log("sending on " + adapter.Name() + ": " + error.what());
    // An entry left holding nothing after the failure is erased; one that still holds other
    // sockets stays.
    if (found != entries_.end()) EraseIfEmpty(found);
  }
}

void LinuxDataPlane::IndicateToProtocols(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept {
  platform::ReaderLock guard(lock_);
  if (linux_binding::Interceptor* interceptor = HookedInterceptor(adapter.Handle()))
    Inject(*interceptor, adapter.Handle(), true, frames);
}

bool LinuxDataPlane::IndicatesToProtocols(const AdapterContext& adapter) noexcept {
  platform::ReaderLock guard(lock_);
  return HookedInterceptor(adapter.Handle()) != nullptr;
}

// Turning off drops the membership socket and erases an entry left empty. It returns true even
// when promiscuous mode was never on.
bool LinuxDataPlane::SetPromiscuous(const AdapterContext& adapter, bool on) {
  platform::ScopedLock guard(lock_);
  auto found = entries_.find(adapter.Handle());
  if (!on) {
    if (found != entries_.end()) {
      found->second.Promiscuous.reset();
      EraseIfEmpty(found);
    }
    return true;
  }
  // Already on: one membership per adapter, so repeated requests do not stack.
  if (found != entries_.end() && found->second.Promiscuous) return true;
  try {
    auto membership = [&] {
      const HomeNamespace::Entered inside(home_);
      // Bound with protocol 0, the socket receives nothing; it exists to hold the membership.
      return std::make_unique<linux_binding::SendSocket>(static_cast<int>(adapter.InterfaceIndex()), 0);
    }();
    // When the socket cannot turn promiscuous mode on, it is dropped and no entry is made.
    if (!membership->SetPromiscuous(true)) return false;
    if (found == entries_.end()) found = entries_.try_emplace(adapter.Handle()).first;
    found->second.Promiscuous = std::move(membership);
    return true;
  } catch (const std::exception& error) {
    Log("promiscuous mode on " + adapter.Name() + ": " + error.what());
    return false;
  }
}

std::optional<LinkState> LinuxDataPlane::QueryLinkState(const AdapterContext& adapter) {
  std::optional<LinkRecord> link;
  try {
    // netlink_ is shared, so queries are serialised by their own lock instead of lock_. A failed
    // query or a missing link gives nullopt.
    platform::ScopedLock guard(netlinkLock_);
    link = platform::FindLink(netlink_, static_cast<int>(adapter.InterfaceIndex()));
  } catch (const std::exception& error) {
    Log("link state of " + adapter.Name() + ": " + error.what());
    return std::nullopt;
  }
  if (!link) return std::nullopt;
  LinkState state;
  state.Connect = ConnectState(*link);
  // Speed and duplex are asked for by the name netlink returned, since the ethtool request
  // addresses the interface by name.
  ReadSpeed(ethtool_.get(), link->Name, state);
  return state;
}

bool LinuxDataPlane::InstallHooks(const AdapterContext& adapter, std::uint32_t mode) {
  std::unique_ptr<linux_binding::Interceptor> interceptor;
  try {
    // Built outside lock_: loading programs and creating the veth takes a while, and the frame
    // loop keeps serving the other adapters meanwhile.
    const HomeNamespace::Entered inside(home_);
    interceptor = std::make_unique<linux_binding::Interceptor>(static_cast<int>(adapter.InterfaceIndex()),
                                                               CapturesOutgoing(mode), CapturesIncoming(mode));
  } catch (const std::exception& error) {
    Log("intercepting " + adapter.Name() + ": " + error.what());
    return false;
  }
  {
    platform::ScopedLock guard(lock_);
    // operator[] makes the entry if it is new. Installing over an existing entry replaces its
    // interceptor and drops the plain send socket, since sends now go through the interceptor.
    Entry& entry = entries_[adapter.Handle()];
    // The frames the hooks catch are the core's to decide, and FramePath changes only the
    // adapter's queue: the context the core hands here is never a const object.
    entry.Adapter = const_cast<AdapterContext*>(&adapter);
    entry.Interceptor = std::move(interceptor);
    entry.PlainSend.reset();
    RebuildHooked();
  }
  // Set after the lock is released, so the frame loop, once woken, finds the new generation in
  // hooked_.
  hooksChanged_.Set();
  return true;
}

bool LinuxDataPlane::UpdateHooks(const AdapterContext& adapter, std::uint32_t mode) {
  platform::ScopedLock guard(lock_);
  const auto found = entries_.find(adapter.Handle());
  if (found == entries_.end() || !found->second.Interceptor) return false;
  try {
    // Only the capture directions change; the interceptor and its descriptors stay, so generation_
    // is not bumped.
    found->second.Interceptor->SetCapture(CapturesOutgoing(mode), CapturesIncoming(mode));
    return true;
  } catch (const std::exception& error) {
    Log("changing interception of " + adapter.Name() + ": " + error.what());
    return false;
  }
}

void LinuxDataPlane::RemoveHooks(const AdapterContext& adapter) noexcept {
  std::unique_ptr<linux_binding::Interceptor> interceptor;
  {
    platform::ScopedLock guard(lock_);
    const auto found = entries_.find(adapter.Handle());
    if (found == entries_.end()) return;
    // The interceptor moves out under the lock and is destroyed at the end of the function,
    // outside lock_. The entry itself stays while its sockets remain.
    interceptor = std::move(found->second.Interceptor);
    found->second.Adapter = nullptr;
    RebuildHooked();
    EraseIfEmpty(found);
  }
  // The frame loop may still be polling the interceptor's descriptors; the new generation tells
  // it to drop them before it reads again.
  hooksChanged_.Set();
  interceptor.reset();
}

void LinuxDataPlane::Forget(wire::AdapterHandle handle) noexcept {
  Entry entry;
  {
    platform::ScopedLock guard(lock_);
    const auto found = entries_.find(handle);
    if (found == entries_.end()) return;
    // Unlike RemoveHooks, the whole entry goes, sockets included. They are destroyed when the
    // local entry leaves scope, after the lock is released and the signal is set.
    entry = std::move(found->second);
    entries_.erase(found);
    RebuildHooked();
  }
  hooksChanged_.Set();
}

void LinuxDataPlane::RebuildHooked() {
  // Changes of hooks are rare setup events; the vector's allocation stays off the frame path.
  hooked_.clear();
  for (const auto& [handle, entry] : entries_) {
    if (entry.Interceptor && entry.Adapter != nullptr) hooked_.push_back({entry.Adapter, entry.Interceptor.get()});
  }
  // Every rebuild bumps generation_, even when the set is unchanged. The frame loop compares it
  // with its own copy to decide when to rebuild its poll set.
  ++generation_;
  // The wake-latency request is held only while some adapter is hooked. It is made with the first
  // hooked adapter when a limit is configured and released with the last. A failure is logged and
  // hooking goes on without it.
  if (hooked_.empty()) {
    wakeRequest_.reset();
  } else if (wakeLimit_ && !wakeRequest_) {
    try {
      wakeRequest_.emplace(kWakeLatencyDevice, *wakeLimit_);
    } catch (const std::exception& error) {
      Log("limiting the processors' wake-up time: " + std::string(error.what()));
    }
  }
}

void LinuxDataPlane::EraseIfEmpty(std::map<wire::AdapterHandle, Entry>::iterator at) {
  const Entry& entry = at->second;
  // An entry stays while it holds an interceptor, a plain send socket or a membership; the Adapter
  // pointer alone does not keep it.
  if (!entry.Interceptor && !entry.PlainSend && !entry.Promiscuous) entries_.erase(at);
}

}  // namespace driver::daemon
