/*
 * Tests TTrafficFilter::MatchFrame and IsLocal against frames from testing_frames::Build. A
 * fixture resets the filter, points it at its own group list and gives it a set of local
 * addresses, then each test sets protocol, VLAN, address and port criteria and checks the match.
 * Matching may also try the reversed direction, which swaps addresses, ports and MACs. Short-frame
 * tests pass each prefix of a frame in an allocation of exactly that length and check that
 * criteria needing missing bytes fail.
 */
#include "selection/TrafficFilter.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/selection/FrameBuilder.h"

using namespace selection;
using testing_frames::Build;
using testing_frames::FrameLayout;

namespace {

TIPAddr V4(const char* text) { return TIPAddr::Create(TextToIPv4(text)); }

// An unparsable text fails the test but still returns the address built from the zeroed value.
TIPAddr V6(const char* text) {
  TIn6_addr a{};
  EXPECT_TRUE(TextToIn6Addr(text, a)) << text;
  return TIPAddr::Create(a);
}

class TrafficFilterTest : public ::testing::Test {
 protected:
  // local holds one IPv4 and one IPv6 own address; akLocalHost criteria test against these.
  TrafficFilterTest() {
    ResetFilter(filter);
    // Only a pointer is stored, so the fixture's groups must outlive every match.
    filter.Groups = &groups;
    filter.Scope = fsOnlyMatching;
    TIPAddrList own;
    own.Add(V4("10.77.0.1"));
    own.Add(V6("fd00:77::1"));
    local.Assign(own);
  }

  // both defaults to true, which also tries the frame with source and destination swapped.
  bool Match(const std::vector<std::uint8_t>& frame, bool both = true) {
    return filter.MatchFrame(frame, both, local);
  }

  TTrafficFilter filter;
  TGroupList groups;
  TLocalAddresses local;
};

FrameLayout Layout(std::uint16_t etherType, std::uint8_t protocol, const char* src = nullptr,
               const char* dst = nullptr) {
  FrameLayout s;
  s.etherType = etherType;
  s.protocol = protocol;
  // IPv6 layouts default to fd00:77::1 to fd00:77::2, the source being one of the fixture's own
  // addresses.
  if (etherType == 0x86DD) {
    s.src = "fd00:77::1";
    s.dst = "fd00:77::2";
  }
  if (src) s.src = src;
  if (dst) s.dst = dst;
  return s;
}

TEST_F(TrafficFilterTest, ResetGivesTheDefaultsAndKeepsGroups) {
  filter.Scope = fsNotMatching;
  filter.Protocol = fpArp;
  filter.VlanId = 7;
  filter.Source = {V4("1.2.3.4"), V4("1.2.3.5"), akGroup, THWAddr::Create("001122334455"), 3, {80, 81}, pkList};
  filter.Destination = filter.Source;
  // Resetting restores scope, protocol, VLAN and both endpoints to the value-initialised defaults
  // but leaves the Groups pointer untouched.
  ResetFilter(filter);
  const TFilterEndpoint fresh{};
  EXPECT_EQ(filter.Scope, fsEverything);
  EXPECT_EQ(filter.Protocol, fpAny);
  EXPECT_EQ(filter.VlanId, 0);
  EXPECT_EQ(filter.Source, fresh);
  EXPECT_EQ(filter.Destination, fresh);
  EXPECT_EQ(filter.Source.AddressKind, akAnyIP);
  EXPECT_EQ(filter.Source.GroupId, -1);
  EXPECT_EQ(IPAddrToText(filter.Source.Address1), "0.0.0.0");
  EXPECT_EQ(filter.Groups, &groups);
}

// Code 0 matches every frame and codes 17 to 20 match none; an IPv6 frame carrying IP protocol 1
// still qualifies for 13, the ICMPv6 code, and IPX qualifies only for 0.
TEST_F(TrafficFilterTest, ProtocolCodesQualifyTheRightFrames) {
  const struct {
    const char* name;
    FrameLayout frame;
    std::vector<int> codes;  // every code other than 0 that the frame qualifies for
  } cases[] = {
      {"IPv4 TCP", Layout(0x0800, 6), {1, 3, 7}},
      {"IPv4 UDP", Layout(0x0800, 17), {2, 3, 7}},
      {"IPv4 ESP", Layout(0x0800, 50), {4, 7}},
      {"IPv4 AH", Layout(0x0800, 51), {4, 7}},
      {"IPv4 GRE", Layout(0x0800, 47), {5, 7}},
      {"IPv4 ICMP", Layout(0x0800, 1), {6, 7}},
      {"IPv4 ICMPv6 number", Layout(0x0800, 58), {7}},
      {"IPv4 SCTP", Layout(0x0800, 132), {7}},
      {"IPv6 TCP", Layout(0x86DD, 6), {8, 10, 14}},
      {"IPv6 UDP", Layout(0x86DD, 17), {9, 10, 14}},
      {"IPv6 ESP", Layout(0x86DD, 50), {11, 14}},
      {"IPv6 GRE", Layout(0x86DD, 47), {12, 14}},
      {"IPv6 ICMPv6", Layout(0x86DD, 58), {13, 14}},
      {"IPv6 carrying ICMP", Layout(0x86DD, 1), {13, 14}},
      {"ARP", Layout(0x0806, 0), {16}},
      {"PPPoE discovery", Layout(0x8863, 0), {15}},
      {"PPPoE session", Layout(0x8864, 0), {15}},
      {"IPX", Layout(0x8137, 0), {}},
  };
  for (const auto& c : cases) {
    const auto frame = Build(c.frame);
    for (int code = 0; code <= 20; ++code) {
      filter.Protocol = static_cast<std::uint8_t>(code);
      const bool expected = code == 0 || std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end();
      EXPECT_EQ(Match(frame), expected) << c.name << " with protocol code " << code;
    }
  }
}

TEST_F(TrafficFilterTest, IPv6TcpBehindAnExtensionHeaderIsNotIPv6Tcp) {
  FrameLayout s = Layout(0x86DD, 6);
  // The IPv6 next-header field names the extension header, not TCP, so only the any-IPv6 code
  // holds.
  s.ipv6ExtensionHeader = {6, 0, 1, 4, 0, 0, 0, 0};  // hop-by-hop, next header TCP
  const auto frame = Build(s);
  filter.Protocol = fpIPv6Tcp;
  EXPECT_FALSE(Match(frame));
  filter.Protocol = fpIPv6Any;
  EXPECT_TRUE(Match(frame));
}

TEST_F(TrafficFilterTest, VlanIdSelectsTaggedFramesOnly) {
  FrameLayout tagged5 = Layout(0x0800, 6);
  tagged5.vlanTags = {0x8100};
  // Only the low 12 bits are compared: 0xA005 & 0xFFF is 5, so this frame matches VlanId 5.
  tagged5.vlanTci = 0xA005;  // priority bits above the 12-bit ID
  FrameLayout tagged6 = tagged5;
  tagged6.vlanTci = 6;
  const auto untagged = Build(Layout(0x0800, 6));

  // A VLAN criterion rejects untagged frames, whereas VlanId 0 sets no VLAN criterion and the TCP
  // code still parses through the tag.
  filter.VlanId = 5;
  EXPECT_TRUE(Match(Build(tagged5)));
  EXPECT_FALSE(Match(Build(tagged6)));
  EXPECT_FALSE(Match(untagged));

  filter.VlanId = 0;
  filter.Protocol = fpIPv4Tcp;
  EXPECT_TRUE(Match(Build(tagged5)));
  EXPECT_TRUE(Match(Build(tagged6)));
  EXPECT_TRUE(Match(untagged));
}

TEST_F(TrafficFilterTest, ServiceTagQualifiesOnlyForAny) {
  FrameLayout s = Layout(0x0800, 6);
  s.vlanTags = {0x88A8};
  s.vlanTci = 5;
  const auto frame = Build(s);
  // No protocol code from 1 to 16 reads past a 0x88A8 tag, so only fpAny holds.
  for (int code = 1; code <= 16; ++code) {
    filter.Protocol = static_cast<std::uint8_t>(code);
    EXPECT_FALSE(Match(frame)) << code;
  }
  filter.Protocol = fpAny;
  EXPECT_TRUE(Match(frame));
  filter.VlanId = 5;  // the service tag is not a VLAN ID
  EXPECT_FALSE(Match(frame));
}

// Under fpAny the source address criterion is ignored, so even an ARP frame and an empty frame
// match.
TEST_F(TrafficFilterTest, ProtocolAnyIgnoresAddressCriteria) {
  filter.Source.AddressKind = akSingleIP;
  filter.Source.Address1 = V4("10.0.0.1");
  EXPECT_TRUE(Match(Build(Layout(0x0800, 6, "192.0.2.1", "192.0.2.2"))));
  EXPECT_TRUE(Match(Build(Layout(0x0806, 0))));
  EXPECT_TRUE(Match(std::vector<std::uint8_t>{}));
}

TEST_F(TrafficFilterTest, ReverseTestOnlyWithBothDirections) {
  filter.Protocol = fpIPv4Any;
  filter.Source.AddressKind = akSingleIP;
  filter.Source.Address1 = V4("10.0.0.1");
  const auto forward = Build(Layout(0x0800, 6, "10.0.0.1", "10.0.0.2"));
  const auto reverse = Build(Layout(0x0800, 6, "10.0.0.2", "10.0.0.1"));
  const auto unrelated = Build(Layout(0x0800, 6, "10.0.0.2", "10.0.0.3"));
  EXPECT_TRUE(Match(forward, true));
  EXPECT_TRUE(Match(forward, false));
  EXPECT_TRUE(Match(reverse, true));
  EXPECT_FALSE(Match(reverse, false));
  EXPECT_FALSE(Match(unrelated, true));
}

// The forward check fails on source port 1025; reversed, the frame's destination port 80 meets the
// Source criterion and its source MAC meets the Destination MAC, so only both=true matches.
TEST_F(TrafficFilterTest, ReverseTestSwapsPortsAndMacsToo) {
  filter.Protocol = fpIPv4Tcp;
  filter.Source.PortKind = pkSingle;
  filter.Source.Ports = {80};
  filter.Destination.AddressKind = akMac;
  filter.Destination.Mac.FValue = {0x02, 0, 0, 0, 0, 0x01};  // the builder's source MAC
  FrameLayout s = Layout(0x0800, 6);
  s.srcPort = 1025;
  s.dstPort = 80;
  EXPECT_TRUE(Match(Build(s), true));
  EXPECT_FALSE(Match(Build(s), false));
  s.dstPort = 81;
  // Port 81 fails in both directions, so swapping cannot rescue it.
  EXPECT_FALSE(Match(Build(s), true));
}

TEST_F(TrafficFilterTest, AddressKinds) {
  // The case table assumes this first group gets index 0, so index 1 is past the end.
  const int g = groups.Add("servers");
  groups.Addresses(g).Add(V6("fd00:77::9"));
  groups.Addresses(g).Add(V4("10.77.5.5"));
  const struct {
    const char* name;
    std::uint8_t kind;
    TIPAddr a1, a2;
    int groupId;
    const char* dst;
    bool expected;
  } cases[] = {
      {"local host, own address", akLocalHost, {}, {}, -1, "10.77.0.1", true},
      {"local host, any .255 address", akLocalHost, {}, {}, -1, "192.168.1.255", true},
      {"local host, other address", akLocalHost, {}, {}, -1, "10.77.0.9", false},
      {"single", akSingleIP, V4("10.77.0.9"), {}, -1, "10.77.0.9", true},
      {"single, other", akSingleIP, V4("10.77.0.9"), {}, -1, "10.77.0.8", false},
      {"range, low end", akIPRange, V4("10.77.0.250"), V4("10.77.1.5"), -1, "10.77.0.250", true},
      {"range, inside", akIPRange, V4("10.77.0.250"), V4("10.77.1.5"), -1, "10.77.1.0", true},
      {"range, high end", akIPRange, V4("10.77.0.250"), V4("10.77.1.5"), -1, "10.77.1.5", true},
      {"range, above", akIPRange, V4("10.77.0.250"), V4("10.77.1.5"), -1, "10.77.1.6", false},
      {"any", akAnyIP, {}, {}, -1, "203.0.113.1", true},
      {"group member", akGroup, {}, {}, 0, "10.77.5.5", true},
      {"group non-member", akGroup, {}, {}, 0, "10.77.5.6", false},
      {"group -1", akGroup, {}, {}, -1, "10.77.5.5", false},
      {"group past the end", akGroup, {}, {}, 1, "10.77.5.5", false},
      {"unknown kind", 9, {}, {}, -1, "10.77.5.5", false},
  };
  filter.Protocol = fpIPv4Any;
  for (const auto& c : cases) {
    filter.Destination.AddressKind = c.kind;
    filter.Destination.Address1 = c.a1;
    filter.Destination.Address2 = c.a2;
    filter.Destination.GroupId = c.groupId;
    EXPECT_EQ(Match(Build(Layout(0x0800, 6, "198.51.100.1", c.dst)), false), c.expected) << c.name;
  }
}

TEST_F(TrafficFilterTest, MacCriterionUsesTheSideItTests) {
  filter.Protocol = fpArp;  // address criteria are not consulted for ARP...
  filter.Source.AddressKind = akMac;
  filter.Source.Mac = THWAddr::Create("0A0B0C0D0E0F");
  EXPECT_TRUE(Match(Build(Layout(0x0806, 0)), false));
  filter.Protocol = fpIPv4Any;  // ...but are for IP codes
  // The builder's default source MAC differs from this one, so the criterion fails until the MAC
  // is copied into the frame's source field.
  EXPECT_FALSE(Match(Build(Layout(0x0800, 6)), false));
  FrameLayout s = Layout(0x0800, 6);
  std::copy(filter.Source.Mac.FValue.begin(), filter.Source.Mac.FValue.end(), s.srcMac);
  EXPECT_TRUE(Match(Build(s), false));
}

TEST_F(TrafficFilterTest, AddressesOfTheOtherFamilyNeverHold) {
  filter.Protocol = fpIPv6Any;
  filter.Source.AddressKind = akSingleIP;
  filter.Source.Address1 = V4("10.0.0.1");
  EXPECT_FALSE(Match(Build(Layout(0x86DD, 6, "::a00:1", "::a00:2"))));
  filter.Source.AddressKind = akIPRange;
  filter.Source.Address1 = V4("0.0.0.0");
  filter.Source.Address2 = V4("255.255.255.255");
  EXPECT_FALSE(Match(Build(Layout(0x86DD, 6))));
  // From :: to ffff:: contains fd00:77::1, so an IPv6 range does hold.
  filter.Source.Address1 = V6("::");
  filter.Source.Address2 = V6("ffff::");
  EXPECT_TRUE(Match(Build(Layout(0x86DD, 6))));

  const int g = groups.Add("v6 only");
  groups.Addresses(g).Add(V6("::a00:1"));
  filter.Protocol = fpIPv4Any;
  filter.Source.AddressKind = akGroup;
  filter.Source.GroupId = g;
  // The group's only member is IPv6, so no IPv4 source can be a member.
  EXPECT_FALSE(Match(Build(Layout(0x0800, 6, "10.0.0.1"))));
}

TEST_F(TrafficFilterTest, PortCriteria) {
  const struct {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t kind;
    std::vector<std::uint16_t> ports;
    std::uint16_t srcPort;
    bool expected;
  } cases[] = {
      {"range low end", fpIPv4Tcp, pkRange, {1000, 2000}, 1000, true},
      {"range high end", fpIPv4Tcp, pkRange, {1000, 2000}, 2000, true},
      {"range above", fpIPv4Tcp, pkRange, {1000, 2000}, 2001, false},
      {"range ignored for ICMP", fpIPv4Icmp, pkRange, {1000, 2000}, 2001, true},
      {"single", fpIPv4TcpUdp, pkSingle, {53}, 53, true},
      {"single, other", fpIPv4TcpUdp, pkSingle, {53}, 54, false},
      {"list", fpIPv6Tcp, pkList, {22, 80, 443}, 443, true},
      {"list, other", fpIPv6Tcp, pkList, {22, 80, 443}, 8443, false},
      {"empty list", fpIPv4Tcp, pkList, {}, 80, false},
      {"any", fpIPv4Udp, pkAny, {}, 1, true},
      {"single with no port", fpIPv4Tcp, pkSingle, {}, 0, false},
      {"single with two ports", fpIPv4Tcp, pkSingle, {80, 81}, 80, false},
      {"range with one port", fpIPv4Tcp, pkRange, {80}, 80, false},
      {"range with three ports", fpIPv4Tcp, pkRange, {80, 90, 100}, 85, false},
      {"unknown kind", fpIPv4Tcp, 7, {80}, 80, false},
  };
  for (const auto& c : cases) {
    filter.Protocol = c.protocol;
    filter.Source.PortKind = c.kind;
    filter.Source.Ports = c.ports;
    const bool v6 = IsIPv6Protocol(c.protocol);
    // The IP protocol number follows the code: 1 for ICMP, 17 for IPv4 UDP and 6 otherwise, so the
    // TCP-or-UDP and IPv6 TCP cases are built as TCP.
    FrameLayout s = Layout(v6 ? 0x86DD : 0x0800, c.protocol == fpIPv4Icmp ? 1 : (c.protocol == fpIPv4Udp ? 17 : 6));
    s.srcPort = c.srcPort;
    s.dstPort = 9;
    EXPECT_EQ(Match(Build(s), false), c.expected) << c.name;
  }
}

// Every prefix of a frame is matched from an allocation of exactly its length, so a read past the
// end shows under AddressSanitizer; a criterion that needs the missing bytes does not hold.
TEST_F(TrafficFilterTest, ShortFramesNeverReadPastTheirEnd) {
  FrameLayout s = Layout(0x0800, 6, "10.77.0.1", "10.77.0.2");
  s.vlanTags = {0x8100};
  s.vlanTci = 5;
  const auto full = Build(s);
  // One VLAN tag moves the IP header to byte 18; the addresses end with the 20-byte IPv4 header
  // and the ports four bytes later.
  const std::size_t ip = 18, addressesEnd = ip + 20, portsEnd = ip + 20 + 4;

  struct Case {
    const char* name;
    void (*setup)(TTrafficFilter&);
    std::size_t shortestMatch;
  };
  const Case cases[] = {
      {"any", [](TTrafficFilter&) {}, 0},
      {"vlan", [](TTrafficFilter& f) { f.VlanId = 5; }, 16},
      {"any IPv4", [](TTrafficFilter& f) { f.Protocol = fpIPv4Any; }, ip},
      {"IPv4 TCP", [](TTrafficFilter& f) { f.Protocol = fpIPv4Tcp; }, ip + 10},
      {"single address", [](TTrafficFilter& f) {
         f.Protocol = fpIPv4Any;
         f.Destination.AddressKind = akSingleIP;
         f.Destination.Address1 = TIPAddr::Create(TextToIPv4("10.77.0.2"));
       }, addressesEnd},
      {"local host", [](TTrafficFilter& f) {
         f.Protocol = fpIPv4Any;
         f.Source.AddressKind = akLocalHost;
       }, addressesEnd},
      {"port", [](TTrafficFilter& f) {
         f.Protocol = fpIPv4Tcp;
         f.Destination.PortKind = pkList;
         f.Destination.Ports = {80};
       }, portsEnd},
  };
  for (const Case& c : cases) {
    // Each case starts from defaults; Groups survives the reset.
    ResetFilter(filter);
    c.setup(filter);
    for (std::size_t len = 0; len <= full.size(); ++len) {
      auto exact = std::make_unique<std::uint8_t[]>(len == 0 ? 1 : len);
      std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len), exact.get());
      EXPECT_EQ(filter.MatchFrame({exact.get(), len}, false, local), len >= c.shortestMatch)
          << c.name << " at length " << len;
    }
  }
}

TEST(LocalAddresses, BroadcastLookingAddressesAreLocal) {
  TLocalAddresses local;
  // With no own addresses, any address ending in .255 still counts as local, while .254 becomes
  // local only once it is assigned.
  EXPECT_TRUE(IsLocal(TIPAddr::Create(TextToIPv4("10.1.2.255")), local));
  EXPECT_FALSE(IsLocal(TIPAddr::Create(TextToIPv4("10.1.2.254")), local));
  TIPAddrList own;
  own.Add(TIPAddr::Create(TextToIPv4("10.1.2.254")));
  local.Assign(own);
  EXPECT_TRUE(IsLocal(TIPAddr::Create(TextToIPv4("10.1.2.254")), local));
}

}  // namespace
