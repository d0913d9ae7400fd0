/*
 * Checks TNetStat::Load, which filters TcpRow records and sorts them using a SocketOwners map from
 * socket inode to process id. It also checks the text each TNetStatEntry shows and TcpStateText.
 * Row builds a record from address text and host-order ports, and Lines reduces the table to
 * "local > remote" strings in table order, so one comparison checks both the filter and the sort.
 */
#include "netinfo/NetStat.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using netinfo::TcpRow;
using netinfo::TNetStat;
using netinfo::TNetStatEntry;

// Text containing a colon is parsed as IPv6, and a failed parse is reported through EXPECT_TRUE
// rather than ending the test.
selection::TIPAddr Address(const char* text) {
  selection::TIPAddr address;
  if (std::string(text).find(':') == std::string::npos) {
    address = selection::TIPAddr::Create(selection::TextToIPv4(text));
  } else {
    selection::TIn6_addr v6;
    EXPECT_TRUE(selection::TextToIn6Addr(text, v6));
    address = selection::TIPAddr::Create(v6);
  }
  return address;
}

// Ports are stored as htons gives them, so TcpRow holds network byte order. An inode of 0 matches
// no owner in these tests, which leaves ProcessId at 0.
TcpRow Row(const char* local, std::uint16_t localPort, const char* remote, std::uint16_t remotePort,
           std::uint32_t state = netinfo::MIB_TCP_STATE_ESTAB, std::uint64_t inode = 0) {
  TcpRow row;
  row.LocalAddr = Address(local);
  row.RemoteAddr = Address(remote);
  row.LocalPort = htons(localPort);
  row.RemotePort = htons(remotePort);
  row.State = state;
  row.Inode = inode;
  return row;
}

std::vector<std::string> Lines(const TNetStat& table) {
  std::vector<std::string> lines;
  for (const auto& entry : table) lines.push_back(entry.LocalText() + " > " + entry.RemoteText());
  return lines;
}

TEST(NetStat, ListsEstablishedConnectionsExceptBetweenLoopbackEnds) {
  TNetStat table;
  table.Load(
      {
          Row("127.0.0.1", 5000, "127.0.0.1", 631),
          Row("127.0.0.1", 5001, "10.0.0.1", 80),
          Row("10.0.0.1", 80, "127.0.0.1", 5001),
          Row("127.0.0.2", 5002, "127.0.0.1", 631),
          Row("127.0.0.2", 5009, "127.0.0.2", 631),
          Row("::1", 5003, "::1", 22),
          Row("fd00::1", 5004, "::1", 22),
          Row("fd00::1", 5005, "fd00::2", 22),
          Row("10.0.0.1", 22, "0.0.0.0", 0, netinfo::MIB_TCP_STATE_LISTEN),
          Row("10.0.0.1", 5006, "10.0.0.2", 80, netinfo::MIB_TCP_STATE_TIME_WAIT),
          Row("10.0.0.1", 5007, "10.0.0.2", 80, netinfo::MIB_TCP_STATE_CLOSE_WAIT),
          Row("10.0.0.1", 5008, "10.0.0.2", 80),
      },
      {});
  EXPECT_EQ(Lines(table), (std::vector<std::string>{
                              "10.0.0.1 : 5008 > 10.0.0.2 : 80",
                              "127.0.0.2 : 5009 > 127.0.0.2 : 631",
                              "fd00::1 : 5005 > fd00::2 : 22",
                          }));
}

// The sort uses the owner's process id first (the ownerless row with 0, then the five with 20,
// then 300), then the local address and stored port, then the remote address. That is why .8:443
// comes before .9:80 for the same local end.
TEST(NetStat, SortsByProcessThenLocalThenRemoteWithPortsAsStored) {
  TNetStat table;
  const netinfo::SocketOwners owners = {{11, 300}, {12, 20}, {13, 20}, {14, 20}, {15, 20}, {16, 20}};
  table.Load(
      {
          Row("10.0.0.1", 1, "10.0.0.9", 80, netinfo::MIB_TCP_STATE_ESTAB, 11),
          Row("10.0.0.2", 1, "10.0.0.9", 80, netinfo::MIB_TCP_STATE_ESTAB, 12),
          // Port 1 is stored as 0x0100 and port 256 as 0x0001: 256 comes first.
          Row("10.0.0.1", 1, "10.0.0.9", 80, netinfo::MIB_TCP_STATE_ESTAB, 13),
          Row("10.0.0.1", 256, "10.0.0.9", 80, netinfo::MIB_TCP_STATE_ESTAB, 14),
          Row("10.0.0.1", 256, "10.0.0.8", 443, netinfo::MIB_TCP_STATE_ESTAB, 15),
          Row("fd00::1", 1, "10.0.0.9", 80, netinfo::MIB_TCP_STATE_ESTAB, 16),
          Row("10.0.0.5", 7, "10.0.0.9", 80),  // no owner known
      },
      owners);
  EXPECT_EQ(Lines(table), (std::vector<std::string>{
                              "10.0.0.5 : 7 > 10.0.0.9 : 80",
                              "10.0.0.1 : 256 > 10.0.0.8 : 443",
                              "10.0.0.1 : 256 > 10.0.0.9 : 80",
                              "10.0.0.1 : 1 > 10.0.0.9 : 80",
                              "10.0.0.2 : 1 > 10.0.0.9 : 80",
                              "fd00::1 : 1 > 10.0.0.9 : 80",
                              "10.0.0.1 : 1 > 10.0.0.9 : 80",
                          }));
  std::vector<std::uint32_t> ids;
  for (const auto& entry : table) ids.push_back(entry.ProcessId);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 20, 20, 20, 20, 20, 300}));
}

// Each end shows as "address : port" with the port converted back to host order, so 40000 reads as
// 40000. A new entry has IconIndex -1, and ProtocolText follows the Protocol field when it
// changes.
TEST(NetStat, RowTexts) {
  TNetStatEntry v4(Row("10.77.1.1", 40000, "10.77.1.2", 443), 0);
  EXPECT_EQ(v4.ProtocolText(), "TCP");
  EXPECT_EQ(v4.LocalText(), "10.77.1.1 : 40000");
  EXPECT_EQ(v4.RemoteText(), "10.77.1.2 : 443");
  EXPECT_EQ(v4.StateText(), "ESTABLISHED");
  EXPECT_EQ(v4.IconIndex, -1);
  EXPECT_FALSE(v4.IsIPv6());

  TNetStatEntry v6(Row("fd77:1::1", 22, "fd77:1::2", 65535), 0);
  EXPECT_EQ(v6.LocalText(), "fd77:1::1 : 22");
  EXPECT_EQ(v6.RemoteText(), "fd77:1::2 : 65535");
  EXPECT_TRUE(v6.IsIPv6());

  v4.Protocol = netinfo::nsProtoUDP;
  EXPECT_EQ(v4.ProtocolText(), "UDP");
}

// States 1 through 12 have names; 0, 13 and any larger value, up to 0xFFFFFFFF, give an empty
// string.
TEST(NetStat, StateNames) {
  const std::vector<std::string> names = {"",           "CLOSED",     "LISTEN",  "SYN_SENT",  "SYN_RECEIVED",
                                          "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",
                                          "LAST_ACK",   "TIME_WAIT",  "DELETE_TCB", ""};
  for (std::uint32_t state = 0; state < names.size(); ++state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(netinfo::TcpStateText(state), names[state]);
  }
  EXPECT_EQ(netinfo::TcpStateText(0xFFFFFFFFu), "");
}

// Process 0 is named "System". Any other process takes the file name of its executable, and after
// ProcessId is changed to 0 the earlier name is still returned, so the first lookup is cached.
TEST(NetStat, ProcessNameIsLookedUpOnceAndKept) {
  TNetStatEntry system(Row("10.0.0.1", 1, "10.0.0.2", 2), 0);
  EXPECT_EQ(system.ProcessName(), "System");

  char path[4096];
  // readlink does not add a terminating NUL, so the string is built from the returned length, with
  // one byte of the buffer kept spare.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(n, 0);
  const std::string self(path, static_cast<std::size_t>(n));
  TNetStatEntry own(Row("10.0.0.1", 1, "10.0.0.2", 2), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(own.ProcessName(), self.substr(self.rfind('/') + 1));
  own.ProcessId = 0;
  EXPECT_EQ(own.ProcessName(), self.substr(self.rfind('/') + 1));
}

}  // namespace
