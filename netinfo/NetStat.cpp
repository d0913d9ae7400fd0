/*
 * Builds the connection list from sock_diag dumps of both address families and tags each
 * connection with the id of the process that holds its socket inode. When netlink fails, it falls
 * back to the IPv4 text table in /proc, which carries no owners. Each entry copies its TcpRow
 * fields, looks up its process name only when asked, and rebuilds a TcpRow to have the kernel
 * destroy the socket. Append filters the rows, and every rebuild ends with SortList.
 */
#include "netinfo/NetStat.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "platform/Netlink.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

// TcpStateText reads state N at index N - 1, so 1 gives "CLOSED" and 12 gives "DELETE_TCB"; 0 and
// values above 12 give an empty string.
constexpr std::array<const char*, 12> kStateNames = {
    "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT_1",
    "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING", "LAST_ACK",   "TIME_WAIT",   "DELETE_TCB",
};

bool IsLoopbackEnd(const selection::TIPAddr& address) {
  if (address.IsIPv4()) return address.V4Addr == htonl(INADDR_LOOPBACK);
  selection::TIn6_addr loopback;
  std::memcpy(loopback.Bytes, &in6addr_loopback, sizeof loopback.Bytes);
  return address.V6Addr == loopback;
}

bool IsListed(const TcpRow& row) {
  return row.State == MIB_TCP_STATE_ESTAB && !IsLoopbackEnd(row.LocalAddr) && !IsLoopbackEnd(row.RemoteAddr);
}

std::string EndpointText(const selection::TIPAddr& address, std::uint16_t port) {
  // Ports are stored in network byte order, so stored bytes 00 50 print as "80".
  return selection::IPAddrToText(address) + " : " + std::to_string(ntohs(port));
}

}  // namespace

std::string TcpStateText(std::uint32_t state) {
  return state >= 1 && state <= kStateNames.size() ? kStateNames[state - 1] : "";
}

TNetStatEntry::TNetStatEntry(const TcpRow& row, std::uint32_t processId)
    : ProcessId(processId),
      RemoteAddr(row.RemoteAddr),
      LocalAddr(row.LocalAddr),
      State(row.State),
      RemotePort(row.RemotePort),
      LocalPort(row.LocalPort),
      InterfaceIndex(row.InterfaceIndex) {}

const std::string& TNetStatEntry::ProcessName() {
  // The name is cached, so /proc is read at most once per entry, even if the process exits later.
  if (!processName_) processName_ = ProcessNameOf(ProcessId);
  return *processName_;
}

std::string TNetStatEntry::ProtocolText() const { return Protocol == nsProtoUDP ? "UDP" : "TCP"; }

std::string TNetStatEntry::LocalText() const { return EndpointText(LocalAddr, LocalPort); }

std::string TNetStatEntry::RemoteText() const { return EndpointText(RemoteAddr, RemotePort); }

void TNetStatEntry::TerminateConnection() const {
  TcpRow row;
  row.LocalAddr = LocalAddr;
  row.RemoteAddr = RemoteAddr;
  row.LocalPort = LocalPort;
  row.RemotePort = RemotePort;
  // DestroyTcpSocket reads only the addresses, ports and interface index from this row.
  row.State = MIB_TCP_STATE_DELETE_TCB;
  row.InterfaceIndex = InterfaceIndex;
  try {
    platform::NetlinkSocket diag(NETLINK_SOCK_DIAG);
    DestroyTcpSocket(diag, row);
  } catch (const platform::SystemError& error) {
    // The user sees the system's text alone, as for any refused deletion.
    throw platform::SystemError("", error.code());
  }
}

void TNetStat::RefreshConnections() {
  entries_.clear();
  try {
    platform::NetlinkSocket diag(NETLINK_SOCK_DIAG);
    std::vector<TcpRow> rows = DumpEstablishedTcp(diag, AF_INET);
    const std::vector<TcpRow> v6 = DumpEstablishedTcp(diag, AF_INET6);
    rows.insert(rows.end(), v6.begin(), v6.end());
    // When both dumps come back empty, the /proc walk for owners is skipped.
    Append(rows, rows.empty() ? SocketOwners{} : FindSocketOwners());
  } catch (const platform::Error&) {
    // The basic IPv4 table knows no owners.
    entries_.clear();
    try {
      // With an empty owner map, every fallback entry gets process id 0 and is named "System".
      Append(ReadProcNetTcp(), {});
    } catch (const platform::Error&) {
    }
  }
  SortList();
}

void TNetStat::Load(const std::vector<TcpRow>& rows, const SocketOwners& owners) {
  entries_.clear();
  Append(rows, owners);
  SortList();
}

void TNetStat::Append(const std::vector<TcpRow>& rows, const SocketOwners& owners) {
  for (const TcpRow& row : rows) {
    if (!IsListed(row)) continue;
    // Inode 0 is never looked up, so that row gets id 0.
    const auto owner = row.Inode == 0 ? owners.end() : owners.find(row.Inode);
    entries_.emplace_back(row, owner == owners.end() ? 0 : owner->second);
  }
}

void TNetStat::SortList() {
  std::sort(entries_.begin(), entries_.end(), [](const TNetStatEntry& a, const TNetStatEntry& b) {
    // std::tie compares field by field. On a little-endian host, port 256 (stored 0x0001) sorts
    // before port 1 (stored 0x0100).
    return std::tie(a.ProcessId, a.LocalAddr, a.LocalPort, a.RemoteAddr, a.RemotePort) <
           std::tie(b.ProcessId, b.LocalAddr, b.LocalPort, b.RemoteAddr, b.RemotePort);
  });
}

}  // namespace netinfo
