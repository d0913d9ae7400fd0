#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netinfo/ProcessTable.h"
#include "netinfo/TcpTable.h"
#include "selection/IPUtil.h"

// The host's established TCP connections with their owning processes, for the connection list of
// the main window, and the termination of a connection.
namespace netinfo {

enum TNetStatProtocol : std::uint8_t { nsProtoTCP = 0, nsProtoUDP = 1 };

// The name of a TCP state number (1 "CLOSED" to 12 "DELETE_TCB"); empty for any other value.
std::string TcpStateText(std::uint32_t state);

// One connection. Only TCP entries are made.
class TNetStatEntry {
 public:
  TNetStatEntry() = default;
  TNetStatEntry(const TcpRow& row, std::uint32_t processId);

  std::uint32_t ProcessId = 0;  // 0 when no process is known to hold the socket
  // Position in a system icon list; there is none here, so it stays -1 and the window picks an
  // icon by ProcessName.
  std::int32_t IconIndex = -1;
  std::uint8_t Protocol = nsProtoTCP;
  selection::TIPAddr RemoteAddr;
  selection::TIPAddr LocalAddr;
  std::uint32_t State = 0;       // MIB_TCP_STATE_*
  std::uint16_t RemotePort = 0;  // network byte order
  std::uint16_t LocalPort = 0;   // network byte order
  std::uint32_t InterfaceIndex = 0;  // see TcpRow

  // Looked up on first use and kept.
  const std::string& ProcessName();
  std::string ProtocolText() const;
  // Address text, " : ", port in decimal.
  std::string LocalText() const;
  std::string RemoteText() const;
  std::string StateText() const { return TcpStateText(State); }
  bool IsIPv6() const noexcept { return LocalAddr.IsIPv6() && RemoteAddr.IsIPv6(); }

  // Ends the connection (IPv4 or IPv6) in the calling thread's network namespace; the peer sees a
  // reset. Needs CAP_NET_ADMIN. A refusal throws platform::SystemError whose text is the
  // system's own ("Operation not permitted").
  void TerminateConnection() const;

 private:
  std::optional<std::string> processName_;
};

// The owning list of entries, rebuilt on every refresh.
class TNetStat {
 public:
  // Rebuilds the list from the calling thread's network namespace: established TCP connections
  // of both families except those between 127.0.0.1 or ::1 on both ends, sorted. Failures leave
  // the list empty or partial and are not reported.
  void RefreshConnections();
  // Rebuilds the list from rows the system reported, with the same row filter, then sorts it.
  void Load(const std::vector<TcpRow>& rows, const SocketOwners& owners);
  // Orders by process id, local address, local port (as stored, so not in numeric order),
  // remote address, remote port.
  void SortList();
  void Clear() noexcept { entries_.clear(); }

  std::size_t Count() const noexcept { return entries_.size(); }
  TNetStatEntry& operator[](std::size_t i) { return entries_[i]; }
  const TNetStatEntry& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  void Append(const std::vector<TcpRow>& rows, const SocketOwners& owners);

  std::vector<TNetStatEntry> entries_;
};

}  // namespace netinfo
