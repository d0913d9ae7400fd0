/*
 * Builds netlink requests and reads the kernel's answers for link, address, route and neighbour
 * queries. NetlinkMessage grows a byte buffer and sets the header's length to the buffer size
 * after every append. NetlinkSocket stamps each request with a new sequence number, sends it, and
 * reads datagrams into one 64 KiB buffer until an error or acknowledgement ends the answer, or
 * NLMSG_DONE ends a dump. The List and Find helpers build one request, run it through Dump or
 * Request, and turn each matching answer into a record with the Parse functions, which walk
 * attributes with bounds checks.
 */
#include "platform/Netlink.h"

#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace platform {
namespace {

// The kernel's alignment rules, without the C casts of the NLMSG_/RTA_ macros.
constexpr std::size_t Align4(std::size_t size) { return (size + 3) & ~std::size_t{3}; }
// The header sizes rounded up to four bytes, the offsets at which payloads and attribute values
// start: a 16-byte nlmsghdr stays 16 and a 4-byte rtattr stays 4.
constexpr std::size_t kHeaderSize = Align4(sizeof(nlmsghdr));
constexpr std::size_t kAttributeHeaderSize = Align4(sizeof(rtattr));

// A kernel that never answers must not hang the daemon's set-up.
constexpr int kReceiveTimeoutSeconds = 5;
// Each recv takes one datagram; a larger one is detected through MSG_TRUNC and rejected rather
// than parsed cut short.
constexpr std::size_t kReceiveBufferSize = 64 * 1024;

const std::uint8_t* Payload(const nlmsghdr& message) {
  return reinterpret_cast<const std::uint8_t*>(&message) + kHeaderSize;
}

std::size_t PayloadSize(const nlmsghdr& message) {
  // A length below the header size yields an empty payload instead of wrapping around.
  return message.nlmsg_len >= kHeaderSize ? message.nlmsg_len - kHeaderSize : 0;
}

// Calls visit(type, data, size) for each attribute in [data, data + size).
template <typename Visit>
void ForEachAttribute(const std::uint8_t* data, std::size_t size, Visit visit) {
  // Each header is copied out with memcpy because the buffer gives no alignment guarantee. A
  // length shorter than a header, or one that runs past the data, ends the walk.
  while (size >= kAttributeHeaderSize) {
    rtattr attribute;
    std::memcpy(&attribute, data, sizeof attribute);
    if (attribute.rta_len < kAttributeHeaderSize || attribute.rta_len > size) return;
    // NLA_TYPE_MASK drops the nested and byte-order flag bits, so a nested IFLA_LINKINFO still
    // matches its plain type.
    visit(static_cast<std::uint16_t>(attribute.rta_type & NLA_TYPE_MASK), data + kAttributeHeaderSize,
          attribute.rta_len - kAttributeHeaderSize);
    // Steps by the padded length, so an attribute with rta_len 9 occupies 12 bytes. The last
    // attribute may omit its padding, so a step that reaches or passes the end stops the walk
    // instead of underflowing size.
    const std::size_t step = Align4(attribute.rta_len);
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

std::string AttributeText(const std::uint8_t* data, std::size_t size) {
  // Cut at the first NUL; a value without one keeps all its bytes.
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto end = text.find('\0');
  if (end != std::string::npos) text.resize(end);
  return text;
}

std::uint32_t AttributeU32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t value = 0;
  // A value shorter than four bytes reads as 0.
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  return value;
}

LinkInfo ParseLink(const nlmsghdr& message) {
  LinkInfo link;
  const std::size_t size = PayloadSize(message);
  // A payload too short for the header gives a default LinkInfo; ParseLinkMessage checks the size
  // first so that it can return nothing instead.
  if (size < sizeof(ifinfomsg)) return link;
  ifinfomsg info;
  std::memcpy(&info, Payload(message), sizeof info);
  link.Index = info.ifi_index;
  link.Type = info.ifi_type;
  link.Flags = info.ifi_flags;
  const std::size_t offset = Align4(sizeof(ifinfomsg));
  if (size <= offset) return link;
  ForEachAttribute(Payload(message) + offset, size - offset,
                   [&](std::uint16_t type, const std::uint8_t* data, std::size_t length) {
                     switch (type) {
                       case IFLA_IFNAME: link.Name = AttributeText(data, length); break;
                       case IFLA_IFALIAS: link.Alias = AttributeText(data, length); break;
                       case IFLA_MTU: link.Mtu = AttributeU32(data, length); break;
                       case IFLA_PROMISCUITY: link.Promiscuity = AttributeU32(data, length); break;
                       case IFLA_OPERSTATE:
                         if (length >= 1) link.OperState = data[0];
                         break;
                       case IFLA_CARRIER:
                         if (length >= 1) link.Carrier = data[0] != 0;
                         break;
                       case IFLA_ADDRESS:
                         // Only an address of exactly the Mac field's size is taken; any other
                         // link-layer length leaves HasMac false.
                         if (length == link.Mac.size()) {
                           std::memcpy(link.Mac.data(), data, length);
                           link.HasMac = true;
                         }
                         break;
                       case IFLA_LINKINFO:
                         // IFLA_LINKINFO holds nested attributes, which are walked the same way;
                         // only the kind string is kept.
                         ForEachAttribute(data, length, [&](std::uint16_t inner, const std::uint8_t* d,
                                                            std::size_t l) {
                           if (inner == IFLA_INFO_KIND) link.Kind = AttributeText(d, l);
                         });
                         break;
                       default: break;
                     }
                   });
  return link;
}

std::string Describe(const char* request, int index) {
  return std::string(request) + " " + std::to_string(index);
}

}  // namespace

NetlinkMessage::NetlinkMessage(std::uint16_t type, std::uint16_t flags) {
  bytes_.reserve(256);
  // The buffer starts as a zeroed header, and nlmsg_len always equals the number of bytes so far.
  bytes_.resize(kHeaderSize);
  nlmsghdr& h = header();
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
}

// The reference points into bytes_, so any later append that reallocates the vector invalidates
// it.
nlmsghdr& NetlinkMessage::header() noexcept { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }

void* NetlinkMessage::AppendZeroed(std::size_t size) {
  const std::size_t offset = bytes_.size();
  // Pads each append with zeros to a multiple of four bytes. The returned pointer, like header(),
  // stays valid only until the next append.
  bytes_.resize(offset + Align4(size), 0);
  header().nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
  return bytes_.data() + offset;
}

void NetlinkMessage::AddAttribute(std::uint16_t type, const void* data, std::size_t size) {
  rtattr attribute{};
  // rta_len counts the unpadded value: a 4-byte value gives rta_len 8 and takes 8 bytes, while a
  // 5-byte one gives 9 and takes 12.
  attribute.rta_len = static_cast<unsigned short>(kAttributeHeaderSize + size);
  attribute.rta_type = type;
  auto* at = static_cast<std::uint8_t*>(AppendZeroed(kAttributeHeaderSize + size));
  std::memcpy(at, &attribute, sizeof attribute);
  if (size > 0) std::memcpy(at + kAttributeHeaderSize, data, size);
}

void NetlinkMessage::AddString(std::uint16_t type, std::string_view text) {
  // The copy supplies the terminating NUL that netlink string attributes carry, and the size
  // counts it.
  std::string terminated(text);
  AddAttribute(type, terminated.c_str(), terminated.size() + 1);
}

void NetlinkMessage::AddU32(std::uint16_t type, std::uint32_t value) { AddAttribute(type, &value, sizeof value); }

void NetlinkMessage::AddS32(std::uint16_t type, std::int32_t value) { AddAttribute(type, &value, sizeof value); }

std::size_t NetlinkMessage::BeginNested(std::uint16_t type) {
  const std::size_t mark = bytes_.size();
  // Writes an empty attribute flagged NLA_F_NESTED, whose length EndNested patches later.
  AddAttribute(static_cast<std::uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return mark;
}

void NetlinkMessage::EndNested(std::size_t mark) {
  // The length runs from the nested attribute's own header to the buffer's end, covering every
  // attribute added since BeginNested.
  const auto length = static_cast<unsigned short>(bytes_.size() - mark);
  std::memcpy(bytes_.data() + mark + offsetof(rtattr, rta_len), &length, sizeof length);
}

NetlinkSocket::NetlinkSocket() : NetlinkSocket(NETLINK_ROUTE) {}

NetlinkSocket::NetlinkSocket(int protocol) : buffer_(kReceiveBufferSize) {
  // The protocol picks the netlink family; the default constructor uses NETLINK_ROUTE.
  fd_.reset(SystemCall("socket", ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)));
  const timeval timeout{kReceiveTimeoutSeconds, 0};
  // With this timeout, recv fails with EAGAIN after five seconds, and Receive throws that as a
  // SystemError.
  SystemCall("setsockopt", ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout));
  const int on = 1;
  // The kernel then leaves the request out of its error answers: they stay small.
  ::setsockopt(fd_.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Binding with port id 0 lets the kernel assign one.
  SystemCall("bind", ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local));
}

void NetlinkSocket::Send(const std::string& what, NetlinkMessage& message) {
  nlmsghdr& h = message.header();
  // A fresh sequence number per request lets Receive tell its own answers from late ones to an
  // earlier request; nlmsg_pid 0 addresses the kernel.
  h.nlmsg_seq = ++sequence_;
  h.nlmsg_pid = 0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = RetryInterrupted([&] {
    return ::sendto(fd_.get(), message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
                    sizeof kernel);
  });
  if (sent < 0) ThrowSystemError(what);
}

void NetlinkSocket::Receive(const std::string& what, bool dump,
                            const std::function<void(const nlmsghdr&)>& visit) {
  for (;;) {
    const ssize_t received =
        RetryInterrupted([&] { return ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_TRUNC); });
    if (received < 0) ThrowSystemError(what);
    if (static_cast<std::size_t>(received) > buffer_.size()) throw SystemError(what, EMSGSIZE);
    std::size_t offset = 0;
    const auto total = static_cast<std::size_t>(received);
    while (total - offset >= sizeof(nlmsghdr)) {
      const auto& message = *reinterpret_cast<const nlmsghdr*>(buffer_.data() + offset);
      // A message with an impossible length ends this datagram, and the loop reads the next one.
      if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > total - offset) break;
      // The offset moves on before any check, so a skipped message is stepped over.
      offset += Align4(message.nlmsg_len);
      // Answers to an earlier request that timed out are not ours to read.
      if (message.nlmsg_seq != sequence_) continue;
      if (message.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        // Copies no more than the payload holds; anything missing stays zero.
        std::memcpy(&error, Payload(message), std::min(sizeof error, PayloadSize(message)));
        // The kernel reports a negative errno, and 0 is the acknowledgement that NLM_F_ACK asks
        // for; either ends the answer.
        if (error.error != 0) throw SystemError(what, -error.error);
        return;
      }
      if (message.nlmsg_type == NLMSG_DONE) {
        // A dump ends at NLMSG_DONE, while a plain request ignores it and waits for its
        // acknowledgement.
        if (dump) return;
        continue;
      }
      if (visit) visit(message);
    }
  }
}

void NetlinkSocket::Request(const std::string& what, NetlinkMessage& message,
                            const std::function<void(const nlmsghdr&)>& visit) {
  // NLM_F_ACK makes the kernel always answer, with error 0 on success, so Receive has an end to
  // wait for.
  message.header().nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  Send(what, message);
  Receive(what, false, visit);
}

void NetlinkSocket::Dump(const std::string& what, NetlinkMessage& message,
                         const std::function<void(const nlmsghdr&)>& visit) {
  // A dump carries no ACK flag, and its end is the NLMSG_DONE message.
  message.header().nlmsg_flags |= NLM_F_REQUEST | NLM_F_DUMP;
  Send(what, message);
  Receive(what, true, visit);
}

NetlinkMessage LinkRequest(std::uint16_t type, std::uint16_t flags, int index) {
  NetlinkMessage message(type, flags);
  auto& info = message.AddFamilyHeader<ifinfomsg>();
  // With index 0 the dump covers every link, while FindLink's nonzero index selects one.
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  return message;
}

std::optional<LinkInfo> ParseLinkMessage(const nlmsghdr& message) {
  if (PayloadSize(message) < sizeof(ifinfomsg)) return std::nullopt;
  return ParseLink(message);
}

std::vector<LinkInfo> ListLinks(NetlinkSocket& socket) {
  std::vector<LinkInfo> links;
  NetlinkMessage message = LinkRequest(RTM_GETLINK, 0, 0);
  socket.Dump("RTM_GETLINK", message, [&](const nlmsghdr& answer) {
    // Only RTM_NEWLINK answers describe links; anything else in the stream is ignored.
    if (answer.nlmsg_type == RTM_NEWLINK) links.push_back(ParseLink(answer));
  });
  return links;
}

std::optional<LinkInfo> FindLink(NetlinkSocket& socket, int index) {
  NetlinkMessage message = LinkRequest(RTM_GETLINK, 0, index);
  std::optional<LinkInfo> link;
  try {
    socket.Request(Describe("RTM_GETLINK", index), message, [&](const nlmsghdr& answer) {
      if (answer.nlmsg_type == RTM_NEWLINK) link = ParseLink(answer);
    });
  } catch (const SystemError& error) {
    // The kernel answers ENODEV for an index with no link, which becomes an empty result rather
    // than an error.
    if (error.code() == ENODEV) return std::nullopt;
    throw;
  }
  return link;
}

std::optional<LinkInfo> FindLink(NetlinkSocket& socket, const std::string& name) {
  for (auto& link : ListLinks(socket)) {
    // Lists every link and compares names exactly; the first match wins.
    if (link.Name == name) return std::move(link);
  }
  return std::nullopt;
}

namespace {

void CopyAddress(NetlinkAddress& to, const std::uint8_t* data, std::size_t size) {
  // Copies at most the field's size: a 16-byte IPv6 address fills it, and a 4-byte IPv4 one leaves
  // the remaining bytes as they were.
  std::memcpy(to.data(), data, std::min(size, to.size()));
}

// The attributes after a family header of type Header.
template <typename Header, typename Visit>
void ForEachMessageAttribute(const nlmsghdr& message, Visit visit) {
  const std::size_t size = PayloadSize(message);
  const std::size_t offset = Align4(sizeof(Header));
  // Attributes begin after the family header padded to four bytes.
  if (size > offset) ForEachAttribute(Payload(message) + offset, size - offset, visit);
}

template <typename Header>
std::optional<Header> FamilyHeader(const nlmsghdr& message) {
  if (PayloadSize(message) < sizeof(Header)) return std::nullopt;
  Header header;
  std::memcpy(&header, Payload(message), sizeof header);
  return header;
}

// rtnexthop records, each followed by its own attributes (RTA_GATEWAY).
void ParseMultipath(const std::uint8_t* data, std::size_t size, std::vector<RouteNextHop>& hops) {
  while (size >= sizeof(rtnexthop)) {
    rtnexthop record;
    std::memcpy(&record, data, sizeof record);
    // rtnh_len covers the record together with its own attributes, and a length outside that range
    // ends the list.
    if (record.rtnh_len < sizeof record || record.rtnh_len > size) return;
    RouteNextHop hop;
    hop.Index = record.rtnh_ifindex;
    hop.Flags = record.rtnh_flags;
    const std::size_t header = Align4(sizeof record);
    if (record.rtnh_len > header) {
      ForEachAttribute(data + header, record.rtnh_len - header,
                       [&](std::uint16_t type, const std::uint8_t* value, std::size_t length) {
                         if (type == RTA_GATEWAY) {
                           // Each hop's gateway comes from the attributes inside its own record.
                           CopyAddress(hop.Gateway, value, length);
                           hop.HasGateway = true;
                         }
                       });
    }
    hops.push_back(hop);
    const std::size_t step = Align4(record.rtnh_len);
    // Like attributes, the last record may omit its padding, so a step reaching the end stops the
    // walk.
    if (step >= size) return;
    data += step;
    size -= step;
  }
}

template <typename Info>
std::vector<Info> Collect(NetlinkSocket& socket, const char* what, NetlinkMessage& message, std::uint16_t answer,
                          std::optional<Info> (*parse)(const nlmsghdr&)) {
  std::vector<Info> found;
  socket.Dump(what, message, [&](const nlmsghdr& reply) {
    // Answers of any other type are skipped, and so are those the parser rejects.
    if (reply.nlmsg_type != answer) return;
    if (auto info = parse(reply)) found.push_back(std::move(*info));
  });
  return found;
}

}  // namespace

std::span<const std::uint8_t> NetlinkPayload(const nlmsghdr& message) { return {Payload(message), PayloadSize(message)}; }

void ForEachNetlinkMessage(std::span<const std::uint8_t> datagram, const std::function<void(const nlmsghdr&)>& visit) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    const auto& message = *reinterpret_cast<const nlmsghdr*>(datagram.data() + offset);
    // Stops at the first bad length. Unlike Receive, it neither checks sequence numbers nor treats
    // NLMSG_ERROR or NLMSG_DONE specially: visit sees every message.
    if (message.nlmsg_len < sizeof(nlmsghdr) || message.nlmsg_len > datagram.size() - offset) return;
    visit(message);
    offset += Align4(message.nlmsg_len);
    if (offset >= datagram.size()) return;
  }
}

void JoinNetlinkGroup(NetlinkSocket& socket, unsigned group) {
  // Membership makes the socket receive the kernel's notifications for that group alongside any
  // answers.
  SystemCall("setsockopt", ::setsockopt(socket.fd(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group));
}

std::optional<AddressInfo> ParseAddressMessage(const nlmsghdr& message) {
  const auto header = FamilyHeader<ifaddrmsg>(message);
  if (!header) return std::nullopt;
  AddressInfo info;
  info.Family = header->ifa_family;
  info.PrefixLength = header->ifa_prefixlen;
  info.Scope = header->ifa_scope;
  info.Flags = header->ifa_flags;
  info.Index = static_cast<int>(header->ifa_index);
  bool haveLocal = false;
  ForEachMessageAttribute<ifaddrmsg>(message, [&](std::uint16_t type, const std::uint8_t* data, std::size_t length) {
    switch (type) {
      case IFA_LOCAL:
        // IFA_LOCAL takes precedence over IFA_ADDRESS whichever arrives first: the reset clears
        // any IFA_ADDRESS copied earlier, and haveLocal keeps a later one out.
        info.Address = {};
        CopyAddress(info.Address, data, length);
        haveLocal = true;
        break;
      case IFA_ADDRESS:
        if (!haveLocal) CopyAddress(info.Address, data, length);
        break;
      // IFA_FLAGS carries the full 32-bit flags and replaces the header's 8-bit field.
      case IFA_FLAGS: info.Flags = AttributeU32(data, length); break;
      default: break;
    }
  });
  return info;
}

std::optional<RouteInfo> ParseRouteMessage(const nlmsghdr& message) {
  const auto header = FamilyHeader<rtmsg>(message);
  if (!header) return std::nullopt;
  RouteInfo info;
  info.Family = header->rtm_family;
  info.DestinationLength = header->rtm_dst_len;
  info.Type = header->rtm_type;
  info.Protocol = header->rtm_protocol;
  info.Scope = header->rtm_scope;
  info.Table = header->rtm_table;
  RouteNextHop single;
  single.Flags = static_cast<std::uint8_t>(header->rtm_flags & 0xFF);
  bool haveSingle = false;
  ForEachMessageAttribute<rtmsg>(message, [&](std::uint16_t type, const std::uint8_t* data, std::size_t length) {
    switch (type) {
      // RTA_TABLE replaces the 8-bit header table, which cannot hold ids above 255.
      case RTA_TABLE: info.Table = AttributeU32(data, length); break;
      case RTA_PRIORITY: info.Priority = AttributeU32(data, length); break;
      case RTA_DST: CopyAddress(info.Destination, data, length); break;
      case RTA_OIF:
        single.Index = static_cast<int>(AttributeU32(data, length));
        haveSingle = true;
        break;
      case RTA_GATEWAY:
        CopyAddress(single.Gateway, data, length);
        single.HasGateway = true;
        haveSingle = true;
        break;
      case RTA_MULTIPATH: ParseMultipath(data, length, info.NextHops); break;
      default: break;
    }
  });
  // A multipath route gets its hops from RTA_MULTIPATH. Otherwise RTA_OIF and RTA_GATEWAY form one
  // hop, and a route with neither has no hops.
  if (info.NextHops.empty() && haveSingle) info.NextHops.push_back(single);
  return info;
}

std::optional<NeighbourInfo> ParseNeighbourMessage(const nlmsghdr& message) {
  const auto header = FamilyHeader<ndmsg>(message);
  if (!header) return std::nullopt;
  NeighbourInfo info;
  info.Family = header->ndm_family;
  info.Index = header->ndm_ifindex;
  info.State = header->ndm_state;
  info.Flags = header->ndm_flags;
  ForEachMessageAttribute<ndmsg>(message, [&](std::uint16_t type, const std::uint8_t* data, std::size_t length) {
    if (type == NDA_DST) CopyAddress(info.Address, data, length);
    // The link-layer address keeps whatever length the attribute has.
    if (type == NDA_LLADDR) info.LinkAddress.assign(data, data + length);
  });
  return info;
}

std::vector<AddressInfo> ListAddresses(NetlinkSocket& socket, std::uint8_t family) {
  NetlinkMessage message(RTM_GETADDR, 0);
  // The family header's family filters the dump to that address family.
  message.AddFamilyHeader<ifaddrmsg>().ifa_family = family;
  return Collect(socket, "RTM_GETADDR", message, RTM_NEWADDR, ParseAddressMessage);
}

std::vector<RouteInfo> ListRoutes(NetlinkSocket& socket, std::uint8_t family) {
  NetlinkMessage message(RTM_GETROUTE, 0);
  message.AddFamilyHeader<rtmsg>().rtm_family = family;
  return Collect(socket, "RTM_GETROUTE", message, RTM_NEWROUTE, ParseRouteMessage);
}

std::vector<NeighbourInfo> ListNeighbours(NetlinkSocket& socket, std::uint8_t family) {
  NetlinkMessage message(RTM_GETNEIGH, 0);
  message.AddFamilyHeader<ndmsg>().ndm_family = family;
  return Collect(socket, "RTM_GETNEIGH", message, RTM_NEWNEIGH, ParseNeighbourMessage);
}

}  // namespace platform
