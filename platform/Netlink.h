#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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

// The rtnetlink requests the daemon and the adapter list need. Each throws SystemError naming
// the request when the kernel refuses.
std::vector<LinkInfo> ListLinks(NetlinkSocket& socket);
// Nothing when no such interface exists.
std::optional<LinkInfo> FindLink(NetlinkSocket& socket, int index);
std::optional<LinkInfo> FindLink(NetlinkSocket& socket, const std::string& name);

// A veth pair name <-> peer in the socket's namespace; mtu 0 keeps the kernel's default.
// peerNamespaceFd, when valid, puts the peer end into that network namespace instead.
void CreateVethPair(NetlinkSocket& socket, const std::string& name, const std::string& peer,
                    std::uint32_t mtu = 0, int peerNamespaceFd = -1);
void DeleteLink(NetlinkSocket& socket, int index);
void SetLinkUp(NetlinkSocket& socket, int index, bool up);
void SetLinkMtu(NetlinkSocket& socket, int index, std::uint32_t mtu);

// IPv6 off on one interface of the calling thread's namespace, so it sends no router
// solicitations, neighbour discovery or MLD of its own. A kernel without IPv6 counts as done.
void DisableIpv6(const std::string& interfaceName);

}  // namespace platform
