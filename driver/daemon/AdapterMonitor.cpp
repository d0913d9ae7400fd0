/*
 * Mirrors the namespace's network interfaces into the adapter table by following netlink link
 * notifications on a worker thread. Each notification, and each link of a full listing in Resync,
 * goes through Update. Update attaches new links, treats a rename as a remove plus an attach,
 * restarts a link that comes up or changes MTU, and pauses one that stops. Remove pauses, detaches
 * and has the data plane forget. known_, under lock_, maps interface index to handle, name,
 * running state and MTU; lock_ is always released before calling into the table. A change counter,
 * bumped after each wake-up, lets WaitForChange callers see progress.
 */
#include "driver/daemon/AdapterMonitor.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <span>

#include "driver/core/AdapterTable.h"
#include "driver/daemon/LinuxDataPlane.h"
#include "driver/daemon/Log.h"
#include "platform/Interrupted.h"
#include "platform/Netlink.h"
#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

constexpr std::size_t kReceiveBuffer = 64 * 1024;
constexpr int kSocketBuffer = 1024 * 1024;

platform::FileDescriptor SubscribeToLinks() {
  platform::FileDescriptor fd(
      platform::SystemCall("socket", ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)));
  // A burst of changes (a namespace full of interfaces going away) must not overrun the queue;
  // if it still does, the monitor lists everything again.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Only the link group is joined; listings for Resync go over the separate requests_ socket.
  local.nl_groups = RTMGRP_LINK;
  platform::SystemCall("bind RTMGRP_LINK", ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
  return fd;
}

AdapterInfo InfoOf(const LinkRecord& link) {
  AdapterInfo info;
  info.Name = link.Name;
  info.InterfaceIndex = static_cast<std::uint32_t>(link.Index);
  // Every attached adapter is reported as 802.3, whatever the link type.
  info.Medium = wire::NdisMedium802_3;
  info.Address = link.Mac;
  // IFF_PROMISC here is the administrator's setting, which the adapter then shows as its filter.
  info.PacketFilter =
      kDefaultPacketFilter | ((link.Flags & IFF_PROMISC) != 0 ? wire::NDIS_PACKET_TYPE_PROMISCUOUS : 0);
  return info;
}

// A client emulating on the interface learns of its end only from the adapter list; the log says
// why its emulation ended.
void LogIfHeld(const AdapterTable& table, std::optional<wire::AdapterHandle> handle) {
  if (!handle) return;
  const auto adapter = table.FindAttached(*handle);
  // Mode 0 means no client is intercepting the adapter, so there is nothing to log.
  if (!adapter || adapter->Mode() == 0) return;
  char mode[16];
  std::snprintf(mode, sizeof mode, "0x%x", adapter->Mode());
  Log("interface " + adapter->Name() + " went away while a client held it in mode " + mode);
}

}  // namespace

AdapterMonitor::AdapterMonitor(AdapterTable& table, LinuxDataPlane& plane)
    : table_(table), plane_(plane), notifications_(SubscribeToLinks()), buffer_(kReceiveBuffer) {}

AdapterMonitor::~AdapterMonitor() { Stop(); }

void AdapterMonitor::Start() {
  // A second Start does nothing. The first listing finishes on the caller's thread before the
  // worker exists, so its exceptions reach the caller.
  if (worker_.Started()) return;
  Resync();
  worker_.Start([this] { Run(); });
}

void AdapterMonitor::Stop() noexcept { worker_.Stop(); }

void AdapterMonitor::DetachAll() noexcept {
  std::vector<int> indexes;
  {
    platform::ScopedLock guard(lock_);
    // Remove takes lock_ itself, so the indexes are collected under the guard and removed after it
    // is released.
    for (const auto& [index, known] : known_) indexes.push_back(index);
  }
  for (const int index : indexes) Remove(index);
  // The whole batch counts as one change.
  CountChange();
}

std::optional<wire::AdapterHandle> AdapterMonitor::HandleOf(int interfaceIndex) const {
  platform::ScopedLock guard(lock_);
  const auto found = known_.find(interfaceIndex);
  if (found == known_.end()) return std::nullopt;
  return found->second.Handle;
}

std::uint64_t AdapterMonitor::Changes() const {
  platform::ScopedLock guard(lock_);
  return changes_;
}

std::uint64_t AdapterMonitor::WaitForChange(std::uint64_t seen, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  platform::ScopedLock guard(lock_);
  // condition_variable_any releases and retakes lock_ itself; the guard still owns it afterwards.
  while (changes_ <= seen && changed_.wait_until(lock_, deadline) != std::cv_status::timeout) {
  }
  return changes_;
}

void AdapterMonitor::CountChange() {
  {
    platform::ScopedLock guard(lock_);
    ++changes_;
  }
  // Waiters are notified after the guard is released, so they can take lock_ at once.
  changed_.notify_all();
}

void AdapterMonitor::Run() noexcept {
  for (;;) {
    pollfd fds[2] = {{worker_.StopEvent().fd(), POLLIN, 0}, {notifications_.get(), POLLIN, 0}};
    if (platform::RetryInterrupted([&] { return ::poll(fds, 2, -1); }) < 0) {
      Log(std::string("link notifications: poll: ") + platform::ErrorText(errno));
      return;
    }
    // A pending stop wins over pending notifications, which are then left unread.
    if (fds[0].revents != 0) return;
    try {
      ReadNotifications();
    } catch (const std::exception& error) {
      Log(std::string("link notifications: ") + error.what());
    }
    // The change is counted even when reading failed: a failure is only logged, and the loop goes
    // on.
    CountChange();
  }
}

void AdapterMonitor::ReadNotifications() {
  for (;;) {
    const ssize_t received = platform::RetryInterrupted(
        [&] { return ::recv(notifications_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT); });
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // ENOBUFS means the kernel dropped notifications because the queue overflowed. A full
      // listing stands in for the lost ones, and reading then resumes.
      if (errno == ENOBUFS) {
        Log("link notifications were lost; listing the interfaces again");
        Resync();
        continue;
      }
      platform::ThrowSystemError("recv RTMGRP_LINK");
    }
    platform::ForEachNetlinkMessage(std::span(buffer_.data(), static_cast<std::size_t>(received)),
                                    [&](const nlmsghdr& message) {
                                      const auto link = ParseLinkMessage(message);
                                      // Messages that ParseLinkMessage rejects are skipped.
                                      if (!link) return;
                                      if (message.nlmsg_type == RTM_NEWLINK) Update(*link);
                                      if (message.nlmsg_type == RTM_DELLINK) {
                                        // This must come before Remove, because Remove erases the
                                        // index and HandleOf would then find nothing.
                                        LogIfHeld(table_, HandleOf(link->Index));
                                        Remove(link->Index);
                                      }
                                    });
  }
}

void AdapterMonitor::Resync() {
  const std::vector<LinkRecord> links = platform::ListLinks(requests_);
  std::set<int> present;
  for (const LinkRecord& link : links) {
    present.insert(link.Index);
    Update(link);
  }
  std::vector<int> gone;
  {
    platform::ScopedLock guard(lock_);
    // An interface still known but absent from the listing vanished while notifications were lost.
    for (const auto& [index, known] : known_)
      if (present.count(index) == 0) gone.push_back(index);
  }
  for (const int index : gone) {
    LogIfHeld(table_, HandleOf(index));
    Remove(index);
  }
}

void AdapterMonitor::Update(const LinkRecord& link) {
  // Copied out so that the table calls below run without lock_.
  std::optional<Known> known;
  {
    platform::ScopedLock guard(lock_);
    const auto found = known_.find(link.Index);
    if (found != known_.end()) known = found->second;
  }
  // A link that stops being Ethernet-like loses its adapter.
  if (!IsEthernetLike(link)) {
    if (known) Remove(link.Index);
    return;
  }
  // The adapter's name is fixed at attach, so a renamed interface is a new adapter.
  if (known && known->Name != link.Name) {
    Remove(link.Index);
    known.reset();
  }
  if (!known) {
    Attach(link);
    return;
  }
  if (link.HasMac) {
    if (const auto adapter = table_.FindAttached(known->Handle)) adapter->SetAddress(link.Mac);
  }
  const bool running = IsRunning(link);
  // A running link whose MTU changes, say from 1500 to 9000, is restarted with the new MTU; a
  // stopped one just records it.
  if (running && (!known->Running || known->Mtu != link.Mtu)) {
    table_.Restart(known->Handle, link.Mtu);
  } else if (!running && known->Running) {
    table_.Pause(known->Handle);
  }
  // Handle and name keep their values from attach; only the running state and the MTU are
  // refreshed.
  platform::ScopedLock guard(lock_);
  Known& entry = known_[link.Index];
  entry.Running = running;
  entry.Mtu = link.Mtu;
}

void AdapterMonitor::Attach(const LinkRecord& link) {
  const auto adapter = table_.Attach(InfoOf(link));
  // The entry starts as not running; a link attached while down is restarted by a later update
  // that shows it running.
  Known known{adapter->Handle(), link.Name, false, link.Mtu};
  if (IsRunning(link)) {
    table_.Restart(known.Handle, link.Mtu);
    known.Running = true;
  }
  platform::ScopedLock guard(lock_);
  known_[link.Index] = known;
}

void AdapterMonitor::Remove(int interfaceIndex) {
  Known known;
  {
    platform::ScopedLock guard(lock_);
    const auto found = known_.find(interfaceIndex);
    // An unknown index, such as a second delete or an interface that was never attached, returns
    // without touching the table.
    if (found == known_.end()) return;
    known = found->second;
    known_.erase(found);
  }
  // Requests still working on the adapter finish before it goes, as they would at a pause.
  if (known.Running) table_.Pause(known.Handle);
  table_.Detach(known.Handle);
  // The data plane forgets the handle only after the table has detached it.
  plane_.Forget(known.Handle);
}

}  // namespace driver::daemon
