#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/Modes.h"

struct nlmsghdr;

namespace platform {
class NetlinkSocket;
}

namespace driver::daemon {

// What an RTM_NEWLINK message (an answer or a notification) tells the daemon about one interface.
struct LinkRecord {
  int Index = 0;
  std::uint16_t Type = 0;   // ARPHRD_*
  std::uint32_t Flags = 0;  // IFF_*
  std::string Name;
  std::uint32_t Mtu = 0;
  bool HasMac = false;
  MacAddress Mac{};
  std::uint8_t OperState = 0;   // IF_OPER_*
  std::optional<bool> Carrier;  // absent when the kernel did not say
};

// Nothing when the message is too short to be a link message.
std::optional<LinkRecord> ParseLinkMessage(const nlmsghdr& message);

// True for an interface the daemon attaches to: Ethernet framing, not loopback and not one of its
// own capture veth ends.
bool IsEthernetLike(const LinkRecord& link);
// Up and with a working lower layer: the adapter is running.
bool IsRunning(const LinkRecord& link);

// Every interface of the socket's namespace; throws SystemError("RTM_GETLINK").
std::vector<LinkRecord> DumpLinks(platform::NetlinkSocket& socket);
// One interface; nothing when there is no such interface.
std::optional<LinkRecord> QueryLink(platform::NetlinkSocket& socket, int index);

}  // namespace driver::daemon
