/*
 * Checks UsableNeighbourAddress, which turns a neighbour-table entry into a 6-byte hardware
 * address only for some states, and how ResolveMacAddress and LookupMacAddress treat an IPv6
 * address. Entries are built by hand as platform::NeighbourInfo, so no kernel table is read.
 */
#include "netinfo/MacLookup.h"

#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <array>
#include <vector>

#include "platform/SystemError.h"

namespace {

using Bytes = std::array<std::uint8_t, 6>;

// Of the nine states tried, only NUD_REACHABLE and NUD_PERMANENT give a value; every other state,
// NUD_NOARP included, gives an empty optional.
TEST(MacLookup, OnlyReachableAndPermanentEntriesCount) {
  struct Case {
    const char* name;
    std::uint16_t state;
    bool counts;
  };
  const Case cases[] = {
      {"reachable", NUD_REACHABLE, true}, {"permanent", NUD_PERMANENT, true}, {"stale", NUD_STALE, false},
      {"delay", NUD_DELAY, false},        {"probe", NUD_PROBE, false},        {"incomplete", NUD_INCOMPLETE, false},
      {"failed", NUD_FAILED, false},      {"noarp", NUD_NOARP, false},        {"none", NUD_NONE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::NeighbourInfo entry;
    entry.Family = AF_INET;
    entry.State = c.state;
    entry.LinkAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const auto address = netinfo::UsableNeighbourAddress(entry);
    ASSERT_EQ(address.has_value(), c.counts);
    if (c.counts) {
      EXPECT_EQ(address->FValue, (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    }
  }
}

// The reported bytes are copied into the 6-byte value: two bytes give AA BB 00 00 00 00, none give
// all zeros, and eight keep only the first six.
TEST(MacLookup, ReportedBytesBeyondSixAreDroppedAndMissingOnesStayZero) {
  struct Case {
    std::vector<std::uint8_t> reported;
    Bytes expected;
  };
  const Case cases[] = {
      {{0xAA, 0xBB}, {0xAA, 0xBB, 0, 0, 0, 0}},
      {{}, {0, 0, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported.size());
    platform::NeighbourInfo entry;
    entry.State = NUD_PERMANENT;
    entry.LinkAddress = c.reported;
    EXPECT_EQ(netinfo::UsableNeighbourAddress(entry)->FValue, c.expected);
  }
}

// For an IPv6 address ResolveMacAddress returns false after zeroing the result it was handed, and
// LookupMacAddress throws platform::Error instead.
TEST(MacLookup, IPv6AddressesAreNotLookedUp) {
  selection::TIn6_addr v6;
  ASSERT_TRUE(selection::TextToIn6Addr("fd77::2", v6));
  const auto address = selection::TIPAddr::Create(v6);
  selection::THWAddr result;
  result.FValue = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(netinfo::ResolveMacAddress(address, result));
  EXPECT_EQ(result.FValue, (Bytes{})) << "the result is zeroed first";
  try {
    netinfo::LookupMacAddress(address);
    FAIL() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_STREQ(e.what(), "Unable to convert the IP address to a MAC address");
  }
}

}  // namespace
