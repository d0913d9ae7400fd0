#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/Netlink.h"
#include "selection/IPUtil.h"

// The system's TCP table: sockets as sock_diag (or, failing that, /proc/net/tcp) reports them, and
// their termination through SOCK_DESTROY. Everything acts on the network namespace of the netlink
// socket passed in, or of the calling thread.
namespace netinfo {

// TCP states as the program numbers them (1 closed to 12 delete).
enum : std::uint32_t {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
};

// The program's number for a kernel TCP state (TCP_ESTABLISHED ...); 0 for one it has no name for.
std::uint32_t MibTcpState(std::uint8_t kernelState) noexcept;

// One TCP socket. A dual-stack socket's IPv4 connection (IPv4-mapped addresses) is reported as
// IPv4, as the system's IPv4 table would list it.
struct TcpRow {
  selection::TIPAddr LocalAddr;
  selection::TIPAddr RemoteAddr;
  std::uint16_t LocalPort = 0;   // network byte order
  std::uint16_t RemotePort = 0;  // network byte order
  std::uint32_t State = 0;       // MIB_TCP_STATE_*
  // The device the socket is bound to or scoped on; the kernel matches a termination by it.
  std::uint32_t InterfaceIndex = 0;
  // The socket's inode, which the owning process holds open; 0 when no process holds it.
  std::uint64_t Inode = 0;
};

// One SOCK_DIAG_BY_FAMILY answer (inet_diag_msg); nothing when it is not a TCP socket of either
// family or too short.
std::optional<TcpRow> ParseInetDiagMessage(const nlmsghdr& message);

// The established TCP sockets of one family (AF_INET, AF_INET6). `diag` is a NETLINK_SOCK_DIAG
// socket. Throws platform::SystemError.
std::vector<TcpRow> DumpEstablishedTcp(platform::NetlinkSocket& diag, std::uint8_t family);

// The rows of /proc/net/tcp text, every state; lines that do not parse are skipped.
std::vector<TcpRow> ParseProcNetTcp(std::string_view text);
// /proc/net/tcp of the calling thread's namespace. Throws platform::SystemError.
std::vector<TcpRow> ReadProcNetTcp();

// Ends the connection with the row's addresses and ports, sending a reset to the peer. Needs
// CAP_NET_ADMIN. Throws platform::SystemError naming SOCK_DESTROY with the kernel's errno.
void DestroyTcpSocket(platform::NetlinkSocket& diag, const TcpRow& row);

}  // namespace netinfo
