#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"

struct nlmsghdr;

namespace platform {

// One rtnetlink request under construction: a header, a fixed family header, then attributes,
// some of them nested. Attribute data is aligned as the kernel expects.
class NetlinkMessage {
 public:
  NetlinkMessage(std::uint16_t type, std::uint16_t flags);

  // Appends the fixed header that follows nlmsghdr (ifinfomsg, ifaddrmsg ...), zeroed, and
  // returns it for filling. Call once, before any attribute; the reference is good until the
  // next append.
  template <typename T>
  T& AddFamilyHeader() {
    return *static_cast<T*>(AppendZeroed(sizeof(T)));
  }

  void AddAttribute(std::uint16_t type, const void* data, std::size_t size);
  void AddString(std::uint16_t type, std::string_view text);  // zero-terminated
  void AddU32(std::uint16_t type, std::uint32_t value);
  void AddS32(std::uint16_t type, std::int32_t value);

  // Nested attributes: Begin returns a mark that End closes (the length is patched in).
  std::size_t BeginNested(std::uint16_t type);
  void EndNested(std::size_t mark);
  // Raw bytes inside a nested attribute (VETH_INFO_PEER carries an ifinfomsg before its attributes).
  void* AppendZeroed(std::size_t size);

  nlmsghdr& header() noexcept;
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;  // the allocator's alignment covers nlmsghdr
};

// A NETLINK_ROUTE socket bound to the network namespace of the thread that creates it: every
// request made through it acts on that namespace, whichever thread makes it later.
class NetlinkSocket {
 public:
  // Throws SystemError("socket") or ("bind").
  NetlinkSocket();
  // A socket of another netlink family (NETLINK_SOCK_DIAG ...), bound to the calling thread's
  // network namespace in the same way.
  explicit NetlinkSocket(int protocol);

  // Sends the message with NLM_F_REQUEST | NLM_F_ACK and waits for the kernel's ack, handing
  // any answer before it to visit. Throws SystemError(what, kernel errno), e.g.
  // "RTM_NEWLINK lwk7: File exists".
  void Request(const std::string& what, NetlinkMessage& message,
               const std::function<void(const nlmsghdr&)>& visit = {});

  // Sends the message with NLM_F_REQUEST | NLM_F_DUMP and hands every answer to visit.
  void Dump(const std::string& what, NetlinkMessage& message,
            const std::function<void(const nlmsghdr&)>& visit);

  int fd() const noexcept { return fd_.get(); }

 private:
  void Send(const std::string& what, NetlinkMessage& message);
  // Reads answers to the current sequence number until the ack (or NLMSG_DONE for a dump).
  void Receive(const std::string& what, bool dump, const std::function<void(const nlmsghdr&)>& visit);

  FileDescriptor fd_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// What RTM_GETLINK tells about one interface.
struct LinkInfo {
  int Index = 0;
  std::uint16_t Type = 0;  // ARPHRD_*
  std::string Name;
  std::string Kind;   // IFLA_INFO_KIND ("veth", "vlan" ...); empty for a plain device
  std::string Alias;  // ifalias; empty when not set
  std::uint32_t Mtu = 0;
  std::uint32_t Flags = 0;  // IFF_UP ...; IFF_PROMISC only as set by the administrator
  std::uint32_t Promiscuity = 0;  // promiscuous holders, packet sockets' memberships included
  std::uint8_t OperState = 0;  // IF_OPER_*
  std::optional<bool> Carrier;  // absent when the kernel did not say
  bool HasMac = false;
  std::array<std::uint8_t, 6> Mac{};
};

// An RTM_NEWLINK message (an answer or a notification); nothing when it is too short to be one.
std::optional<LinkInfo> ParseLinkMessage(const nlmsghdr& message);

// An RTM_*LINK message about interface `index` (0 for none, as a dump or a creation asks), its
// ifinfomsg filled in; attributes follow.
NetlinkMessage LinkRequest(std::uint16_t type, std::uint16_t flags, int index);

// The link requests the adapter list needs. Each throws SystemError naming the request when the
// kernel refuses.
std::vector<LinkInfo> ListLinks(NetlinkSocket& socket);
// Nothing when no such interface exists.
std::optional<LinkInfo> FindLink(NetlinkSocket& socket, int index);
std::optional<LinkInfo> FindLink(NetlinkSocket& socket, const std::string& name);

// The bytes that follow the header of one message, as far as nlmsg_len reaches.
std::span<const std::uint8_t> NetlinkPayload(const nlmsghdr& message);

// Calls visit for every whole message of one datagram read from a netlink socket (notifications).
// The datagram must start 4-byte aligned, as a std::vector's storage does.
void ForEachNetlinkMessage(std::span<const std::uint8_t> datagram, const std::function<void(const nlmsghdr&)>& visit);

// Subscribes the socket to a multicast group (RTNLGRP_NEIGH ...); the notifications are then read
// from fd(). Throws SystemError("setsockopt").
void JoinNetlinkGroup(NetlinkSocket& socket, unsigned group);

// Addresses are kept in 16 bytes, network order; an IPv4 address uses the first 4.
using NetlinkAddress = std::array<std::uint8_t, 16>;

// What RTM_GETADDR tells about one address of an interface.
struct AddressInfo {
  std::uint8_t Family = 0;  // AF_INET, AF_INET6
  std::uint8_t PrefixLength = 0;
  std::uint8_t Scope = 0;  // RT_SCOPE_*
  std::uint32_t Flags = 0;  // IFA_F_*, the 32-bit IFA_FLAGS when the kernel sent it
  int Index = 0;
  NetlinkAddress Address{};  // IFA_LOCAL when present (the peer's address is IFA_ADDRESS on point-to-point links)
};

// One path of a route.
struct RouteNextHop {
  int Index = 0;  // output interface; 0 when the kernel did not say
  bool HasGateway = false;
  NetlinkAddress Gateway{};
  std::uint8_t Flags = 0;  // RTNH_F_DEAD, RTNH_F_LINKDOWN ...
};

// What RTM_GETROUTE tells about one route.
struct RouteInfo {
  std::uint8_t Family = 0;
  std::uint8_t DestinationLength = 0;
  std::uint8_t Type = 0;  // RTN_UNICAST ...
  std::uint8_t Protocol = 0;
  std::uint8_t Scope = 0;
  std::uint32_t Table = 0;  // RTA_TABLE, which also carries table ids above 255
  std::uint32_t Priority = 0;
  NetlinkAddress Destination{};
  std::vector<RouteNextHop> NextHops;  // one for a plain route, one per path of a multipath route
};

// What RTM_GETNEIGH tells about one neighbour entry.
struct NeighbourInfo {
  std::uint8_t Family = 0;
  int Index = 0;
  std::uint16_t State = 0;  // NUD_*
  std::uint8_t Flags = 0;  // NTF_*
  NetlinkAddress Address{};
  std::vector<std::uint8_t> LinkAddress;  // as many bytes as the kernel reported; empty when none
};

// Nothing when the message is too short to be one of its kind.
std::optional<AddressInfo> ParseAddressMessage(const nlmsghdr& message);
std::optional<RouteInfo> ParseRouteMessage(const nlmsghdr& message);
std::optional<NeighbourInfo> ParseNeighbourMessage(const nlmsghdr& message);

// Dumps of the socket's namespace for one family (AF_INET, AF_INET6) or AF_UNSPEC for all. Each
// throws SystemError naming the request when the kernel refuses.
std::vector<AddressInfo> ListAddresses(NetlinkSocket& socket, std::uint8_t family);
std::vector<RouteInfo> ListRoutes(NetlinkSocket& socket, std::uint8_t family);
std::vector<NeighbourInfo> ListNeighbours(NetlinkSocket& socket, std::uint8_t family);

}  // namespace platform
