/*
 * Checks FindAdapterIndex, which looks for a name among the first Count entries of an AdapterList
 * and answers its one-based position, or -1 when no entry matches. ListOf builds lists the way the
 * driver fills them, and a table of cases covers exact matches, near misses, duplicates, names
 * that fill all kAdapterNameSize bytes with no terminator, and counts of zero or above the slot
 * limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driverapi/DriverApi.h"

namespace {

using driverapi::AdapterList;
using driverapi::FindAdapterIndex;
using driverapi::kAdapterNameSize;

// A list as the driver fills it: names copied byte for byte, at most 256 of them, no terminator
// added when a name fills its slot.
AdapterList ListOf(const std::vector<std::string>& names, std::uint32_t count) {
  // Zero-initialised, so a name shorter than its slot ends at a zero byte and slots with no name
  // stay empty.
  AdapterList list{};
  for (std::size_t i = 0; i < names.size(); ++i)
    std::memcpy(list.Names[i], names[i].data(), std::min(names[i].size(), kAdapterNameSize));
  // Count is set apart from the names so a case can claim fewer or more entries than were filled.
  list.Count = count;
  return list;
}

TEST(FindAdapterIndex, AnswersTheOneBasedPositionOrMinusOne) {
  const std::string full(kAdapterNameSize, 'x');
  // Same length as full; only the final byte differs.
  const std::string fullOther = std::string(kAdapterNameSize - 1, 'x') + "y";
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::uint32_t count;
    std::string wanted;
    int expected;
  };
  const std::vector<Case> cases = {
      {"first", {"\\DEVICE\\eth0", "\\DEVICE\\eth1", "\\DEVICE\\wlan0"}, 3, "\\DEVICE\\eth0", 1},
      {"last", {"\\DEVICE\\eth0", "\\DEVICE\\eth1", "\\DEVICE\\wlan0"}, 3, "\\DEVICE\\wlan0", 3},
      {"absent", {"\\DEVICE\\eth0", "\\DEVICE\\eth1"}, 2, "\\DEVICE\\eth2", -1},
      {"a prefix is not a match", {"\\DEVICE\\eth0"}, 1, "\\DEVICE\\eth", -1},
      {"a longer name is not a match", {"\\DEVICE\\eth"}, 1, "\\DEVICE\\eth0", -1},
      {"case matters", {"\\DEVICE\\eth0"}, 1, "\\device\\eth0", -1},
      {"first of duplicates", {"\\DEVICE\\a", "\\DEVICE\\b", "\\DEVICE\\b"}, 3, "\\DEVICE\\b", 2},
      {"wanted name ends at its zero byte",
       {"\\DEVICE\\eth0"},
       1,
       std::string("\\DEVICE\\eth0\0junk", 17),
       1},
      {"256 bytes, no terminator", {"\\DEVICE\\eth0", full}, 2, full, 2},
      {"256 bytes, last byte differs", {full}, 1, fullOther, -1},
      {"only 256 bytes compared", {full}, 1, full + "tail", 1},
      {"count zero", {"\\DEVICE\\eth0"}, 0, "\\DEVICE\\eth0", -1},
      {"entries past the count are ignored", {"\\DEVICE\\eth0", "\\DEVICE\\eth1"}, 1, "\\DEVICE\\eth1", -1},
      {"empty list, empty name", {}, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdapterList list = ListOf(c.names, c.count);
    // Each case runs under its own trace name, so a failure names the case that broke.
    EXPECT_EQ(FindAdapterIndex(list, c.wanted), c.expected);
  }
}

TEST(FindAdapterIndex, CountAbove32IsTreatedAs32) {
  std::vector<std::string> names;
  for (int i = 0; i < driverapi::kMaxAdapters; ++i) names.push_back("\\DEVICE\\eth" + std::to_string(i));
  const AdapterList list = ListOf(names, 1000);
  // With Count 1000 the lookup still stops after kMaxAdapters entries: eth31 sits at index 31 and
  // is answered as 32, while eth32 was never written.
  EXPECT_EQ(FindAdapterIndex(list, "\\DEVICE\\eth31"), 32);
  EXPECT_EQ(FindAdapterIndex(list, "\\DEVICE\\eth32"), -1);
}

}  // namespace
