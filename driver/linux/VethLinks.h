#pragma once

#include <cstdint>
#include <string>

namespace platform {
class NetlinkSocket;
}

// The rtnetlink link changes the capture veths need. Each acts on the namespace of `socket` and
// throws SystemError naming the request when the kernel refuses, e.g. "RTM_NEWLINK lwk7: File exists".
namespace driver::linux_binding {

// A veth pair name <-> peer in the socket's namespace; mtu 0 keeps the kernel's default.
// peerNamespaceFd, when valid, puts the peer end into that network namespace instead.
void CreateVethPair(platform::NetlinkSocket& socket, const std::string& name, const std::string& peer,
                    std::uint32_t mtu = 0, int peerNamespaceFd = -1);
// Deleting one end of a veth pair takes its peer with it.
void DeleteLink(platform::NetlinkSocket& socket, int index);
void SetLinkUp(platform::NetlinkSocket& socket, int index, bool up);
void SetLinkMtu(platform::NetlinkSocket& socket, int index, std::uint32_t mtu);

}  // namespace driver::linux_binding
