/*
 * Tests the TCP table parsers against hand-built kernel answers. It covers the mapping from kernel
 * TCP states to the program's own numbers, one inet_diag_msg per socket as a sock_diag dump
 * answers, and /proc/net/tcp text. DiagAnswer builds a netlink message carrying an inet_diag_msg,
 * and ParseInetDiagMessage reads it back into a TcpRow, while the text parser is fed lines
 * directly. Addresses are compared through their text form, and ports in network byte order.
 */
#include "netinfo/TcpTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using netinfo::TcpRow;

// An inet_diag_msg answer as the kernel sends it for one socket.
struct DiagSocket {
  std::uint8_t family;
  std::uint8_t state;
  const char* local;
  std::uint16_t localPort;
  const char* remote;
  std::uint16_t remotePort;
  // Left at zero unless a case sets it, so most cases check that zero is carried through.
  std::uint32_t interfaceIndex = 0;
  std::uint32_t inode = 0;
};

// Builds one SOCK_DIAG_BY_FAMILY message. Ports go in network byte order as the kernel sends them.
// For IPv4, inet_pton fills only the first 4 of the 16 bytes in each address field.
platform::NetlinkMessage DiagAnswer(const DiagSocket& s) {
  platform::NetlinkMessage message(SOCK_DIAG_BY_FAMILY, 0);
  auto& diag = message.AddFamilyHeader<inet_diag_msg>();
  diag.idiag_family = s.family;
  diag.idiag_state = s.state;
  diag.id.idiag_sport = htons(s.localPort);
  diag.id.idiag_dport = htons(s.remotePort);
  diag.id.idiag_if = s.interfaceIndex;
  diag.idiag_inode = s.inode;
  ::inet_pton(s.family, s.local, diag.id.idiag_src);
  ::inet_pton(s.family, s.remote, diag.id.idiag_dst);
  return message;
}

std::string Text(const selection::TIPAddr& address) { return selection::IPAddrToText(address); }

TEST(TcpTable, KernelStatesMapToTheProgramsNumbers) {
  // State 12 is expected to map to 4, like TCP_SYN_RECV. 0, 13 and 255 all give 0.
  const std::vector<std::pair<std::uint8_t, std::uint32_t>> cases = {
      {TCP_ESTABLISHED, 5}, {TCP_SYN_SENT, 3},  {TCP_SYN_RECV, 4}, {TCP_FIN_WAIT1, 6}, {TCP_FIN_WAIT2, 7},
      {TCP_TIME_WAIT, 11},  {TCP_CLOSE, 1},     {TCP_CLOSE_WAIT, 8}, {TCP_LAST_ACK, 10}, {TCP_LISTEN, 2},
      {TCP_CLOSING, 9},     {12, 4},            {0, 0},            {13, 0},           {255, 0},
  };
  for (const auto& [kernel, mib] : cases) {
    SCOPED_TRACE(static_cast<int>(kernel));
    EXPECT_EQ(netinfo::MibTcpState(kernel), mib);
  }
}

TEST(TcpTable, DiagAnswersOfBothFamilies) {
  struct Case {
    DiagSocket socket;
    bool ipv6;
    std::string local;
    std::string remote;
  };
  const std::vector<Case> cases = {
      {{AF_INET, TCP_ESTABLISHED, "10.77.1.1", 40000, "10.77.1.2", 443, 0, 1234}, false, "10.77.1.1", "10.77.1.2"},
      {{AF_INET6, TCP_ESTABLISHED, "fd77:1::1", 50000, "fd77:1::2", 22, 0, 99}, true, "fd77:1::1", "fd77:1::2"},
      // A dual-stack socket's IPv4 connection is listed as IPv4.
      {{AF_INET6, TCP_ESTABLISHED, "::ffff:10.0.0.1", 8080, "::ffff:10.0.0.9", 51000}, false, "10.0.0.1", "10.0.0.9"},
      // Only both ends mapped make an IPv4 connection.
      {{AF_INET6, TCP_ESTABLISHED, "::ffff:10.0.0.1", 1, "fd00::9", 2}, true, "::ffff:a00:1", "fd00::9"},
      {{AF_INET6, TCP_ESTABLISHED, "fe80::1", 1, "fe80::2", 2, 7}, true, "fe80::1", "fe80::2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    auto message = DiagAnswer(c.socket);
    // Parsed straight from the message header, with no socket involved.
    const auto row = netinfo::ParseInetDiagMessage(message.header());
    ASSERT_TRUE(row.has_value());
    // Both ends always share one family. In the fourth case the mapped local end stays IPv6, and
    // its text is the compressed "::ffff:a00:1" rather than dotted IPv4.
    EXPECT_EQ(row->LocalAddr.IsIPv6(), c.ipv6);
    EXPECT_EQ(row->RemoteAddr.IsIPv6(), c.ipv6);
    EXPECT_EQ(Text(row->LocalAddr), c.local);
    EXPECT_EQ(Text(row->RemoteAddr), c.remote);
    EXPECT_EQ(row->LocalPort, htons(c.socket.localPort)) << "ports stay in network byte order";
    EXPECT_EQ(row->RemotePort, htons(c.socket.remotePort));
    // Every case is TCP_ESTABLISHED, which the state table maps to 5.
    EXPECT_EQ(row->State, 5u);
    EXPECT_EQ(row->InterfaceIndex, c.socket.interfaceIndex);
    EXPECT_EQ(row->Inode, c.socket.inode);
  }
}

TEST(TcpTable, OtherFamiliesAndShortAnswersAreRefused) {
  platform::NetlinkMessage local(SOCK_DIAG_BY_FAMILY, 0);
  local.AddFamilyHeader<inet_diag_msg>().idiag_family = AF_UNIX;
  // An AF_UNIX answer is refused even though its header is full-sized.
  EXPECT_FALSE(netinfo::ParseInetDiagMessage(local.header()).has_value());

  platform::NetlinkMessage shortAnswer(SOCK_DIAG_BY_FAMILY, 0);
  // The body is a single uint32, shorter than inet_diag_msg, so the message is refused on its
  // length alone.
  shortAnswer.AddFamilyHeader<std::uint32_t>() = AF_INET;
  EXPECT_FALSE(netinfo::ParseInetDiagMessage(shortAnswer.header()).has_value());
}

TEST(TcpTable, ProcNetTcpRows) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 16934 1 0 100 0 0 10 0\n"
      "   1: 01014D0A:9C40 02014D0A:01BB 01 00000000:00000000 02:000AFC2B 00000000  1000        0 71342 2 0 20 4 30 10 -1\n"
      "   2: 0100007F:A000 0100007F:0277 06 00000000:00000000 03:00001624 00000000     0        0 0 3 0\n"
      "   3: garbage\n"
      "   4: 0100007F:XYZ1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
  const auto rows = netinfo::ParseProcNetTcp(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Text(rows[0].LocalAddr), "127.0.0.1");
  EXPECT_EQ(ntohs(rows[0].LocalPort), 631);
  EXPECT_EQ(rows[0].State, netinfo::MIB_TCP_STATE_LISTEN);
  EXPECT_EQ(rows[0].Inode, 16934u);
  EXPECT_EQ(Text(rows[1].LocalAddr), "10.77.1.1");
  EXPECT_EQ(Text(rows[1].RemoteAddr), "10.77.1.2");
  EXPECT_EQ(ntohs(rows[1].LocalPort), 40000);
  EXPECT_EQ(ntohs(rows[1].RemotePort), 443);
  EXPECT_EQ(rows[1].State, netinfo::MIB_TCP_STATE_ESTAB);
  EXPECT_EQ(rows[2].State, netinfo::MIB_TCP_STATE_TIME_WAIT);
  // An inode of 0 is kept as it is; it does not make the row invalid.
  EXPECT_EQ(rows[2].Inode, 0u);
  // Empty input gives no rows.
  EXPECT_TRUE(netinfo::ParseProcNetTcp("").empty());
}

}  // namespace
