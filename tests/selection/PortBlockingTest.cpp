/*
 * Exercises TPortBlocking on two fronts: turning comma-separated port-list text into a per-port
 * set of TCP and UDP bits, and deciding with IsBlocked whether a raw Ethernet frame's TCP or UDP
 * ports hit that list. Parsing tests compare the resulting entries with expected maps, check the
 * exact platform::Error message for bad items, and show that an error keeps the items before it.
 * Frame tests build frames with testing_frames::Build and vary VLAN tags, IPv6, truncation and the
 * IPv4 header length.
 */
#include "selection/PortBlocking.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/SystemError.h"
#include "tests/selection/FrameBuilder.h"

using namespace selection;
using testing_frames::Build;
using testing_frames::FrameLayout;

namespace {

// Parses into a fresh object and copies the entries into an ordered map, so comparison ignores
// entry order; a parse error propagates to the caller.
std::map<int, int> Parsed(const char* text) {
  TPortBlocking blocking;
  blocking.SetPortListText(text);
  const auto entries = blocking.PortList.Entries();
  return {entries.begin(), entries.end()};
}

// Protocol bit masks per port: an item without a t or u prefix gets TU, and repeated ports OR
// their bits, so "t80, u80" also yields {80, TU}.
constexpr int T = kPortSetTcp, U = kPortSetUdp, TU = kPortSetTcp | kPortSetUdp;

TEST(PortBlocking, ListSyntax) {
  const struct {
    const char* text;
    std::map<int, int> expected;
  } cases[] = {
      {"135-139, u161, t445", {{135, TU}, {136, TU}, {137, TU}, {138, TU}, {139, TU}, {161, U}, {445, T}}},
      {"t80, u80", {{80, TU}}},
      {"T80,U81", {{80, T}, {81, U}}},
      {"80-80", {{80, TU}}},
      {"0, 65535", {{0, TU}, {65535, TU}}},
      {"u10-12, t11", {{10, U}, {11, TU}, {12, U}}},
      {"", {}},
      {"   ", {}},
      {"  +25  ", {{25, TU}}},
  };
  // The trimmed "  +25  " case shows spaces around a whole item and a leading plus sign are
  // accepted, unlike spaces beside the dash.
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.expected) << c.text;
}

// Items split on commas and then on the first dash, so "1-2-3" reports '2-3' as the upper bound
// and "-5" reports an empty lower bound; a number too large for an int is reported as not an
// integer rather than as out of range.
TEST(PortBlocking, ListErrors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"139-135", "in ranges from must be less than to"},
      {"70000", "70000 is out of range"},
      {"1-70000", "70000 is out of range"},
      {"80,", "'' is not a valid integer value"},
      {",80", "'' is not a valid integer value"},
      {"x80", "'x80' is not a valid integer value"},
      {"t", "'' is not a valid integer value"},
      {"80 - 90", "'80 ' is not a valid integer value"},
      {"80- 90", "' 90' is not a valid integer value"},
      {"-5", "'' is not a valid integer value"},
      {"5--7", "-7 is out of range"},  // "-7" is an integer, just not a port
      {"1-+-3", "'+-3' is not a valid integer value"},
      {"1-99999999999", "'99999999999' is not a valid integer value"},
      {"8O", "'8O' is not a valid integer value"},
      {"99999999999", "'99999999999' is not a valid integer value"},
      {"1-2-3", "'2-3' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    TPortBlocking blocking;
    try {
      blocking.SetPortListText(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
  }
}

TEST(PortBlocking, AnErrorKeepsTheItemsBeforeIt) {
  TPortBlocking blocking;
  blocking.PortList.Add(9, 9, kPortSetTcp);
  // SetPortListText replaces the list rather than merging, so port 9 added beforehand is gone,
  // while 21 and u53, parsed before "bad", stay.
  EXPECT_THROW(blocking.SetPortListText("21, u53, bad, 80"), platform::Error);
  const std::map<int, int> expected{{21, TU}, {53, U}};
  const auto entries = blocking.PortList.Entries();
  const std::map<int, int> actual(entries.begin(), entries.end());
  EXPECT_EQ(actual, expected);
}

// Ranges that start and end on either side of the 64-port words the list is kept in, against a
// port-by-port reference.
TEST(PortBlocking, RangesAcrossWordEdgesListExactlyTheirPorts) {
  // Bounds chosen on each side of 63/64, 127/128, 191/192 and the top word 65472-65535.
  const char* texts[] = {
      "0-0",       "63-64",   "0-63",        "64-127",   "62-129, u1-200", "65472-65535",
      "65535",     "0-65535", "t5-70, u3-4", "100-1000", "u127-128, t128-192, 191-191",
  };
  for (const char* text : texts) {
    std::map<int, int> expected;
    // Reference parser that marks every port one at a time; it assumes well-formed text and has no
    // error handling.
    std::string_view rest = text;
    for (;;) {
      std::string item(rest.substr(0, rest.find(',')));
      item.erase(0, item.find_first_not_of(' '));
      int set = TU;
      if (item[0] == 't' || item[0] == 'u') {
        set = item[0] == 't' ? T : U;
        item.erase(0, 1);
      }
      const std::size_t dash = item.find('-');
      const int first = std::stoi(item.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
      for (int port = first; port <= last; ++port) expected[port] |= set;
      if (rest.find(',') == std::string_view::npos) break;
      rest.remove_prefix(rest.find(',') + 1);
    }
    EXPECT_EQ(Parsed(text), expected) << text;
    TPortBlocking blocking;
    blocking.SetPortListText(text);
    // size() must count distinct ports, the same as the reference map's key count.
    EXPECT_EQ(blocking.PortList.size(), expected.size()) << text;
  }
}

// 400 kB of the widest range: port by port this took over a minute. The
// result must be every port for both protocols, and a bad item at the very end is still found.
TEST(PortBlocking, AHugeListOfWideRangesParsesToTheFullSet) {
  // At least 409600 bytes; each chunk sets ports 1-65535 to TU, adds TCP to 0 via t0-65535 and UDP
  // via u0, so port 0 also ends at TU.
  std::string text;
  while (text.size() < (400u << 10)) text += "1-65535, t0-65535, u0,";
  TPortBlocking blocking;
  // The trailing "0" completes the final comma-terminated item.
  blocking.SetPortListText(text + "0");
  EXPECT_EQ(blocking.PortList.size(), 65536u);
  EXPECT_EQ(blocking.PortList.Get(0), TU);
  EXPECT_EQ(blocking.PortList.Get(65535), TU);
  try {
    blocking.SetPortListText(text + "65536");
    ADD_FAILURE() << "65536 was accepted";
  } catch (const platform::Error& e) {
    EXPECT_STREQ(e.what(), "65536 is out of range");
  }
  // The failing parse keeps every item before the bad one, so the full set of 65536 ports remains.
  EXPECT_EQ(blocking.PortList.size(), 65536u);
}

bool Blocked(const TPortBlocking& b, const std::vector<std::uint8_t>& frame) {
  return b.IsBlocked(frame.data(), frame.size());
}

// Despite the name, the protocol argument builds UDP (17) or ICMP (1) frames with the same ports.
FrameLayout Tcp(std::uint16_t src, std::uint16_t dst, std::uint8_t protocol = 6) {
  FrameLayout s;
  s.protocol = protocol;
  s.srcPort = src;
  s.dstPort = dst;
  return s;
}

// With "u53, t80", a source port that has an entry decides on its own: TCP 53 to 80 passes because
// 53 holds only UDP, while 1025 has no entry, so the destination 80 decides.
TEST(PortBlocking, FrameTest) {
  TPortBlocking blocking;
  blocking.Enabled = true;
  blocking.SetPortListText("u53, t80");

  FrameLayout v6 = Tcp(1025, 80);
  v6.etherType = 0x86DD;
  v6.src = "fd00::1";
  v6.dst = "fd00::2";
  FrameLayout v6Ext = v6;
  // Next header 6 sits inside the extension header, so the ports are not found and the frame
  // passes.
  v6Ext.ipv6ExtensionHeader = {6, 0, 0, 0, 0, 0, 0, 0};
  FrameLayout tagged = Tcp(1025, 80);
  tagged.vlanTags = {0x8100};
  FrameLayout arp;
  arp.etherType = 0x0806;

  const struct {
    const char* name;
    FrameLayout frame;
    bool blocked;
  } cases[] = {
      {"TCP to 80", Tcp(1025, 80), true},
      {"TCP from 80", Tcp(80, 1025), true},
      {"TCP from 53 to 80: the source entry decides", Tcp(53, 80), false},
      {"UDP from 80 to 53: the source entry decides", Tcp(80, 53, 17), false},
      {"UDP to 53", Tcp(1025, 53, 17), true},
      {"TCP to 53", Tcp(1025, 53), false},
      {"TCP elsewhere", Tcp(1025, 443), false},
      {"ICMP", Tcp(53, 80, 1), false},
      {"IPv6 TCP to 80", v6, true},
      {"IPv6 TCP behind an extension header", v6Ext, false},
      {"VLAN-tagged TCP to 80", tagged, true},
      {"ARP", arp, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Blocked(blocking, Build(c.frame)), c.blocked) << c.name;

  // A disabled blocker and an empty list each let the same TCP-to-80 frame through.
  blocking.Enabled = false;
  EXPECT_FALSE(Blocked(blocking, Build(Tcp(1025, 80))));
  blocking.Enabled = true;
  blocking.SetPortListText("");
  EXPECT_FALSE(Blocked(blocking, Build(Tcp(1025, 80))));
}

// Each prefix is tested from an allocation of exactly its length, so any read past the end shows
// under AddressSanitizer; a frame cut inside the port fields is not blocked.
TEST(PortBlocking, FramesCutShortAreNotBlocked) {
  TPortBlocking blocking;
  blocking.Enabled = true;
  blocking.SetPortListText("80");
  FrameLayout tagged = Tcp(1025, 80);
  tagged.vlanTags = {0x8100};
  FrameLayout v6 = Tcp(1025, 80);
  v6.etherType = 0x86DD;
  v6.src = "::1";
  v6.dst = "::2";
  const struct {
    FrameLayout frame;
    std::size_t portsEnd;
  } cases[] = {{Tcp(1025, 80), 14 + 20 + 4}, {tagged, 18 + 20 + 4}, {v6, 14 + 40 + 4}};
  for (const auto& c : cases) {
    const auto full = Build(c.frame);
    for (std::size_t len = 0; len <= full.size(); ++len) {
      // Length 0 still allocates one byte, but IsBlocked is told the length is 0.
      auto exact = std::make_unique<std::uint8_t[]>(len == 0 ? 1 : len);
      std::copy(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len), exact.get());
      EXPECT_EQ(blocking.IsBlocked(exact.get(), len), len >= c.portsEnd) << "length " << len;
    }
  }
}

TEST(PortBlocking, HeaderLengthFieldPlacesTheTransportHeader) {
  TPortBlocking blocking;
  blocking.Enabled = true;
  blocking.SetPortListText("80");
  auto frame = Build(Tcp(1025, 8080));
  // With IHL 6 the ports are read four bytes further on, where the builder wrote 0xABAB, 0xAB00...
  frame[14] = 0x46;
  frame[14 + 24 + 0] = 0;
  frame[14 + 24 + 1] = 80;
  EXPECT_TRUE(Blocked(blocking, frame));
  // IHL 15 means a 60-byte header, putting the ports past the end of the built frame.
  frame[14] = 0x4F;  // a header longer than the frame: nothing to read
  EXPECT_FALSE(Blocked(blocking, frame));
}

}  // namespace
