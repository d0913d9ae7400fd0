/*
 * Checks ChooseAdapter, which picks one of the listed items: the --adapter option first, matched
 * by interface name before display text, then the profile's value, read as a position among the
 * items or as display text, then the default item. Each pick is compared with its item index and
 * source, and each refusal with its whole message. InterfaceName and MacText are checked for
 * positions inside and outside the driver's list.
 */
#include "runner/AdapterChoice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/SystemError.h"

namespace {

using runner::ChooseAdapter;
using runner::TAdapterChoice;
using runner::TAdapterSource;

// Position i gets the name "\DEVICE\" plus the interface, handle 0x1000 + i and a MAC ending in i
// + 1, so position 3 gives "02:00:00:00:ab:04".
driverapi::AdapterList ListOf(const std::vector<std::string>& interfaces) {
  driverapi::AdapterList list{};
  list.Count = static_cast<std::uint32_t>(interfaces.size());
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const std::string device = "\\DEVICE\\" + interfaces[i];
    std::memcpy(list.Names[i], device.c_str(), device.size() + 1);
    list.Handles[i] = 0x1000 + i;
    const std::uint8_t mac[6] = {0x02, 0, 0, 0, 0xab, static_cast<std::uint8_t>(i + 1)};
    std::memcpy(list.Mac[i], mac, 6);
  }
  return list;
}

// The daemon lists eth0, wlan0, enp3s0, lwa; wlan0 is hidden (disconnected); enp3s0's alias is
// "eth0" and eth0's alias is "uplink", so a name can be one adapter's interface and another's text.
const driverapi::AdapterList kList = ListOf({"eth0", "wlan0", "enp3s0", "lwa"});
// By the cases below, each item's number is one past its adapter's position in kList: uplink's 1
// is eth0 at 0, eth0's 3 is enp3s0 at 2, lwa's 4 is lwa at 3.
const std::vector<netinfo::AdapterItem> kItems = {{"uplink", 1}, {"eth0", 3}, {"lwa", 4}};

struct ChoiceCase {
  const char* Name;
  const char* Option;
  const char* CardIndex;
  int DefaultItem;
  TAdapterChoice Expected;
};

TEST(ChooseAdapter, OptionThenProfileThenDefault) {
  const std::vector<ChoiceCase> cases = {
      {"OptionByInterfaceName", "lwa", "", 0, {2, TAdapterSource::Option}},
      {"OptionByDisplayText", "uplink", "", 2, {0, TAdapterSource::Option}},
      {"InterfaceNameBeforeAnotherAdaptersText", "eth0", "", 2, {0, TAdapterSource::Option}},
      {"OptionBeforeTheProfile", "enp3s0", "2", 0, {1, TAdapterSource::Option}},
      {"ProfilePositionAmongTheItems", "", "2", 0, {2, TAdapterSource::Profile}},
      {"ProfilePositionWithBlanks", "", " 1 ", 0, {1, TAdapterSource::Profile}},
      {"ProfileDisplayText", "", "uplink", 2, {0, TAdapterSource::Profile}},
      {"ProfileTextIsADisplayTextNotAnInterfaceName", "", "eth0", 0, {1, TAdapterSource::Profile}},
      {"NegativeProfilePositionMeansNone", "", "-1", 2, {2, TAdapterSource::Default}},
      {"BlankProfileValue", "", "  ", 1, {1, TAdapterSource::Default}},
      {"DefaultOutsideTheItemsIsTheFirst", "", "", 7, {0, TAdapterSource::Default}},
  };
  // The option "eth0" names list position 0, whose item is 0, even though item 1's text is "eth0";
  // the profile value "eth0" matches only text and so gives item 1.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ChooseAdapter(kItems, kList, c.Option, c.CardIndex, c.DefaultItem), c.Expected);
  }
}

struct RefusalCase {
  const char* Name;
  std::vector<netinfo::AdapterItem> Items;
  const char* Option;
  const char* CardIndex;
  const char* Error;
};

TEST(ChooseAdapter, RefusesAnAdapterThatIsNotListed) {
  const std::vector<RefusalCase> cases = {
      {"HiddenAdapter", kItems, "wlan0", "",
       "Adapter not found: wlan0 (linkwarp-run --list-adapters shows the adapters)"},
      {"UnknownOptionEvenWithAProfileValue", kItems, "eth9", "0",
       "Adapter not found: eth9 (linkwarp-run --list-adapters shows the adapters)"},
      {"ProfilePositionPastTheEnd", kItems, "", "7",
       "The profile's adapter position 7 is not in the adapter list (0 to 2): choose one with --adapter"},
      {"PositionsCountOnlyTheListedItems", kItems, "", "3",
       "The profile's adapter position 3 is not in the adapter list (0 to 2): choose one with --adapter"},
      {"ProfileTextOfNoAdapter", kItems, "", "Wi-Fi",
       "The profile's adapter 'Wi-Fi' is not in the adapter list: choose one with --adapter"},
      {"NoItems", {}, "", "", "Unable to find any network interfaces"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      // wlan0 is in the driver's list but has no item, so it is refused like an unknown name;
      // position 3 is refused although the list has four adapters, because positions count the
      // three items.
      ChooseAdapter(c.Items, kList, c.Option, c.CardIndex, 0);
      ADD_FAILURE() << "chosen";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.Error);
    }
  }
}

TEST(AdapterNames, InterfaceNameAndMacOfAListPosition) {
  EXPECT_EQ(runner::InterfaceName(kList, 2), "enp3s0");
  EXPECT_EQ(runner::MacText(kList, 3), "02:00:00:00:ab:04");
  // -1, the count 4 and 32 all lie outside the list and give empty text.
  for (const int outside : {-1, 4, 32}) {
    EXPECT_EQ(runner::InterfaceName(kList, outside), "") << outside;
    EXPECT_EQ(runner::MacText(kList, outside), "") << outside;
  }
  driverapi::AdapterList lower = ListOf({"x"});
  // Copies "\Device\eth1", 12 characters and its zero, to show the prefix is removed whatever its
  // letter case.
  std::memcpy(lower.Names[0], "\\Device\\eth1", 13);
  EXPECT_EQ(runner::InterfaceName(lower, 0), "eth1");
}

}  // namespace
