/*
 * Turns the kernel's TCP socket tables into TcpRow values, either from NETLINK_SOCK_DIAG dumps or
 * from the text of /proc/thread-self/net/tcp, and asks sock_diag to destroy one socket. Kernel
 * state numbers are mapped to MIB_TCP_STATE_* values through kMibStates. In both paths, addresses
 * become selection::TIPAddr and ports end in network byte order, so rows from either source
 * compare alike. An IPv6 socket whose two ends are both IPv4-mapped is reported as IPv4.
 */
#include "netinfo/TcpTable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/FileDescriptor.h"
#include "platform/ReadFile.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

// Indexed by the kernel's TCP state; the last, TCP_NEW_SYN_RECV (12), is a half-open request.
constexpr std::array<std::uint32_t, 13> kMibStates = {
    0,
    MIB_TCP_STATE_ESTAB,       // TCP_ESTABLISHED
    MIB_TCP_STATE_SYN_SENT,    // TCP_SYN_SENT
    MIB_TCP_STATE_SYN_RCVD,    // TCP_SYN_RECV
    MIB_TCP_STATE_FIN_WAIT1,   // TCP_FIN_WAIT1
    MIB_TCP_STATE_FIN_WAIT2,   // TCP_FIN_WAIT2
    MIB_TCP_STATE_TIME_WAIT,   // TCP_TIME_WAIT
    MIB_TCP_STATE_CLOSED,      // TCP_CLOSE
    MIB_TCP_STATE_CLOSE_WAIT,  // TCP_CLOSE_WAIT
    MIB_TCP_STATE_LAST_ACK,    // TCP_LAST_ACK
    MIB_TCP_STATE_LISTEN,      // TCP_LISTEN
    MIB_TCP_STATE_CLOSING,     // TCP_CLOSING
    MIB_TCP_STATE_SYN_RCVD,    // TCP_NEW_SYN_RECV
};

// 64 MiB cap on the bytes read from the /proc table.
constexpr std::size_t kProcNetTcpLimit = 64 * 1024 * 1024;

bool IsV4Mapped(const std::uint8_t* bytes) {
  // The ::ffff:0:0/96 prefix: ten zero bytes followed by two 0xFF bytes.
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0;
}

selection::TIPAddr IPv4From(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  // memcpy keeps the kernel's byte order (network order) and makes no alignment assumption about
  // the source.
  std::memcpy(&value, bytes, sizeof value);
  return selection::TIPAddr::Create(value);
}

selection::TIPAddr IPv6From(const std::uint8_t* bytes) {
  selection::TIn6_addr value;
  std::memcpy(value.Bytes, bytes, sizeof value.Bytes);
  return selection::TIPAddr::Create(value);
}

std::string_view NextToken(std::string_view& line) {
  // Skips leading blanks and consumes up to the next blank. A line with nothing left yields an
  // empty token, which is how short lines are detected.
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::string_view token = line.substr(start, end - start);
  line.remove_prefix(end);
  return token;
}

template <typename T>
bool ParseHex(std::string_view text, T& value) {
  if (text.empty()) return false;
  // from_chars in base 16 takes no "0x" prefix. Trailing characters or a value too large for T
  // fail, so "1FF" into a uint8_t is refused.
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "0100007F:0277": the address as the kernel's 32-bit value prints it (so its bytes in memory are
// the address in network order), and the port in host order.
bool ParseEndpoint(std::string_view text, selection::TIPAddr& address, std::uint16_t& port) {
  const std::size_t colon = text.find(':');
  // The address must be exactly eight hex digits; a 32-digit IPv6 address fails here.
  if (colon != 8) return false;
  std::uint32_t value = 0;
  std::uint16_t hostPort = 0;
  if (!ParseHex(text.substr(0, colon), value) || !ParseHex(text.substr(colon + 1), hostPort)) return false;
  // On a little-endian host, "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00 00
  // 01, that is 127.0.0.1.
  address = selection::TIPAddr::Create(value);
  // "0277" is port 631 in host order; htons stores it in network order, as the netlink path does.
  port = htons(hostPort);
  return true;
}

std::optional<TcpRow> ParseProcNetTcpLine(std::string_view line) {
  // Lines carry sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode; index 9 is
  // the inode, so lines with fewer than ten tokens are dropped.
  std::array<std::string_view, 10> fields;
  for (auto& field : fields) {
    field = NextToken(line);
    if (field.empty()) return std::nullopt;
  }
  TcpRow row;
  std::uint8_t state = 0;
  if (!ParseEndpoint(fields[1], row.LocalAddr, row.LocalPort) || !ParseEndpoint(fields[2], row.RemoteAddr, row.RemotePort) ||
      !ParseHex(fields[3], state)) {
    return std::nullopt;
  }
  // The state field is hex, so "0A" is kernel state 10 and maps to MIB_TCP_STATE_LISTEN.
  row.State = MibTcpState(state);
  // The inode field is decimal; only a failed parse drops the line.
  const auto inode = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), row.Inode);
  if (inode.ec != std::errc()) return std::nullopt;
  return row;
}

}  // namespace

std::uint32_t MibTcpState(std::uint8_t kernelState) noexcept {
  // Kernel states past the table give 0, which TcpStateText shows as empty.
  return kernelState < kMibStates.size() ? kMibStates[kernelState] : 0;
}

std::optional<TcpRow> ParseInetDiagMessage(const nlmsghdr& message) {
  const auto payload = platform::NetlinkPayload(message);
  // Payloads too short to hold an inet_diag_msg are skipped.
  if (payload.size() < sizeof(inet_diag_msg)) return std::nullopt;
  inet_diag_msg diag;
  // Copied out because the payload may not be aligned for inet_diag_msg.
  std::memcpy(&diag, payload.data(), sizeof diag);
  const auto* source = reinterpret_cast<const std::uint8_t*>(diag.id.idiag_src);
  const auto* destination = reinterpret_cast<const std::uint8_t*>(diag.id.idiag_dst);
  TcpRow row;
  if (diag.idiag_family == AF_INET) {
    row.LocalAddr = IPv4From(source);
    row.RemoteAddr = IPv4From(destination);
  } else if (diag.idiag_family == AF_INET6) {
    const bool mapped = IsV4Mapped(source) && IsV4Mapped(destination);
    row.LocalAddr = mapped ? IPv4From(source + 12) : IPv6From(source);
    row.RemoteAddr = mapped ? IPv4From(destination + 12) : IPv6From(destination);
  } else {
    return std::nullopt;
  }
  // sock_diag reports ports in network byte order, so they are stored unchanged.
  row.LocalPort = diag.id.idiag_sport;
  row.RemotePort = diag.id.idiag_dport;
  row.State = MibTcpState(diag.idiag_state);
  // The interface index is kept so a later destroy request can name the same socket.
  row.InterfaceIndex = diag.id.idiag_if;
  row.Inode = diag.idiag_inode;
  return row;
}

std::vector<TcpRow> DumpEstablishedTcp(platform::NetlinkSocket& diag, std::uint8_t family) {
  platform::NetlinkMessage message(SOCK_DIAG_BY_FAMILY, 0);
  auto& request = message.AddFamilyHeader<inet_diag_req_v2>();
  request.sdiag_family = family;
  request.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bitmask of kernel states; asking only for ESTABLISHED lets the kernel do the
  // filtering.
  request.idiag_states = 1u << TCP_ESTABLISHED;
  std::vector<TcpRow> rows;
  diag.Dump("SOCK_DIAG_BY_FAMILY", message, [&](const nlmsghdr& answer) {
    // Only SOCK_DIAG_BY_FAMILY messages carry socket records; any other type is ignored.
    if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY) return;
    if (auto row = ParseInetDiagMessage(answer)) rows.push_back(*row);
  });
  return rows;
}

std::vector<TcpRow> ParseProcNetTcp(std::string_view text) {
  std::vector<TcpRow> rows;
  bool header = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline is consumed whole.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (header) {
      // The first line holds the column titles.
      header = false;
      continue;
    }
    if (auto row = ParseProcNetTcpLine(line)) rows.push_back(*row);
  }
  return rows;
}

std::vector<TcpRow> ReadProcNetTcp() {
  // thread-self: /proc/net follows the namespace of the process's main thread, not this one's.
  const char* path = "/proc/thread-self/net/tcp";
  // A table past the limit is cut, not refused: it can grow while it is read.
  const platform::FileBytes file = platform::ReadFile(path, kProcNetTcpLimit, true);
  if (file.Error != 0) {
    // errno is loaded with the failure's code for ThrowSystemError; the message says "open" or
    // "read" according to whether the file was opened.
    errno = file.Error;
    platform::ThrowSystemError(std::string(file.Opened ? "read " : "open ") + path);
  }
  const std::string& text = file.Bytes;
  return ParseProcNetTcp(text);
}

void DestroyTcpSocket(platform::NetlinkSocket& diag, const TcpRow& row) {
  platform::NetlinkMessage message(SOCK_DESTROY, 0);
  auto& request = message.AddFamilyHeader<inet_diag_req_v2>();
  request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the socket still matches whatever state it has reached since it was
  // listed.
  request.idiag_states = ~0u;
  request.id.idiag_sport = row.LocalPort;
  request.id.idiag_dport = row.RemotePort;
  request.id.idiag_if = row.InterfaceIndex;
  // With no cookie, the kernel has to match the socket by its addresses, ports and interface.
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The family follows the local address; a row that came from an IPv4-mapped socket is sent as an
  // AF_INET request.
  if (row.LocalAddr.IsIPv6()) {
    request.sdiag_family = AF_INET6;
    std::memcpy(request.id.idiag_src, row.LocalAddr.V6Addr.Bytes, 16);
    std::memcpy(request.id.idiag_dst, row.RemoteAddr.V6Addr.Bytes, 16);
  } else {
    request.sdiag_family = AF_INET;
    // V4Addr already holds network-order bytes, and it goes into the first word, where the kernel
    // keeps an IPv4 address.
    request.id.idiag_src[0] = row.LocalAddr.V4Addr;
    request.id.idiag_dst[0] = row.RemoteAddr.V4Addr;
  }
  diag.Request("SOCK_DESTROY", message);
}

}  // namespace netinfo
