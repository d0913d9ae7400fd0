#include "netinfo/MacLookup.h"

#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kDiscardPort = 9;
constexpr std::size_t kNotificationBuffer = 64 * 1024;
// Each round takes one batch of notifications or ends the wait; the time limit comes first.
constexpr int kMaxRounds = 10000;

bool Matches(const platform::NeighbourInfo& entry, const selection::TIPAddr& address) {
  return entry.Family == AF_INET && std::memcmp(entry.Address.data(), &address.V4Addr, sizeof address.V4Addr) == 0;
}

std::optional<selection::THWAddr> FindInTable(platform::NetlinkSocket& netlink, const selection::TIPAddr& address) {
  for (const auto& entry : platform::ListNeighbours(netlink, AF_INET)) {
    if (!Matches(entry, address)) continue;
    if (auto found = UsableNeighbourAddress(entry)) return found;
  }
  return std::nullopt;
}

// The kernel resolves a neighbour when something is to be sent to it; an empty datagram to the
// discard port is the least that can be sent, and it needs no privileges (the program runs as the
// user). The datagram waits in the kernel until the neighbour answers and is dropped if it never does.
bool Provoke(const selection::TIPAddr& address) {
  platform::FileDescriptor udp(platform::SystemCall("socket", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(kDiscardPort);
  target.sin_addr.s_addr = address.V4Addr;
  const ssize_t sent =
      ::sendto(udp.get(), "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // A full queue still started the resolution; no route means there is nothing to resolve.
  return sent >= 0 || errno == EAGAIN || errno == ENOBUFS;
}

std::optional<selection::THWAddr> FromNotifications(std::span<const std::uint8_t> datagram,
                                                    const selection::TIPAddr& address) {
  std::optional<selection::THWAddr> found;
  platform::ForEachNetlinkMessage(datagram, [&](const nlmsghdr& message) {
    if (found || message.nlmsg_type != RTM_NEWNEIGH) return;
    const auto entry = platform::ParseNeighbourMessage(message);
    if (entry && Matches(*entry, address)) found = UsableNeighbourAddress(*entry);
  });
  return found;
}

std::optional<selection::THWAddr> Resolve(const selection::TIPAddr& address) {
  // Subscribed before the table is read, so no change between the two goes unseen.
  platform::NetlinkSocket events;
  platform::JoinNetlinkGroup(events, RTNLGRP_NEIGH);
  platform::NetlinkSocket table;
  if (auto found = FindInTable(table, address)) return found;
  if (!Provoke(address)) return std::nullopt;

  const auto deadline = SteadyClock::now() + kMacLookupWait;
  std::vector<std::uint8_t> buffer(kNotificationBuffer);
  for (int round = 0; round < kMaxRounds; ++round) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd ready{events.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    const ssize_t n = ::recv(events.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      // The kernel dropped notifications for want of room: the table itself still tells.
      if (errno == ENOBUFS) {
        if (auto found = FindInTable(table, address)) return found;
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (auto found = FromNotifications(std::span(buffer.data(), static_cast<std::size_t>(n)), address)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<selection::THWAddr> UsableNeighbourAddress(const platform::NeighbourInfo& entry) {
  if ((entry.State & (NUD_REACHABLE | NUD_PERMANENT)) == 0) return std::nullopt;
  selection::THWAddr address;
  const std::size_t length = std::min(entry.LinkAddress.size(), address.FValue.size());
  std::copy_n(entry.LinkAddress.begin(), length, address.FValue.begin());
  return address;
}

bool ResolveMacAddress(const selection::TIPAddr& address, selection::THWAddr& result) {
  result = selection::THWAddr{};
  if (!address.IsIPv4()) return false;
  try {
    if (auto found = Resolve(address)) {
      result = *found;
      return true;
    }
  } catch (const platform::Error&) {
    // A table that cannot be read resolves nothing.
  }
  return false;
}

selection::THWAddr LookupMacAddress(const selection::TIPAddr& address) {
  selection::THWAddr result;
  if (!ResolveMacAddress(address, result)) throw platform::Error(std::string(kMacLookupFailedText));
  return result;
}

}  // namespace netinfo
