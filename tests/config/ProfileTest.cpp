/*
 * Tests the profile format: an XML document with root simulator-profile holding the emulation
 * settings, the shaping rate list, the traffic filter and the address groups. WriteProfileDocument
 * builds the text from a TProfileState. ReadProfileDocument applies a document as it reads to the
 * live objects a TProfileState refers to, so a failure leaves what was read before it. LoadProfile
 * and SaveProfile wrap these with a file path or, for an empty path, a value in a
 * platform::SettingsStore, and add a prefix to error messages. The fixture holds one set of live
 * objects; FullState holds a second set, whose fields all differ from a fresh state, used as the
 * side that is saved.
 */
#include "config/Profile.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/SystemError.h"
#include "tests/common/StorePlace.h"
#include "tests/common/TemporaryFolder.h"

namespace config {
namespace {

using selection::TFilterEndpoint;
using selection::TGroupList;
using selection::TIPAddr;
using selection::TTrafficFilter;

// --- Helpers -----------------------------------------------------------------------------------

class TempDir {
 public:
  // Owns a fresh folder for one fixture and removes it with its contents on destruction, ignoring
  // errors so the destructor never throws.
  TempDir() {
    path_ = testsupport::NewTemporaryFolder("linkwarp-profile");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Joins with '/', so File("") names the folder itself, which a test opens to get a directory
  // error.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

TIPAddr V4(const char* text) { return TIPAddr::Create(selection::TextToIPv4(text)); }

// V6 and Mac throw on text they cannot parse, so a mistyped test value fails the test instead of
// comparing against a zero address.
TIPAddr V6(const char* text) {
  selection::TIn6_addr v6{};
  if (!selection::TextToIn6Addr(text, v6)) throw std::invalid_argument(text);
  return TIPAddr::Create(v6);
}

selection::THWAddr Mac(const char* text) {
  selection::THWAddr mac;
  if (!selection::TextToHWAddr(text, mac)) throw std::invalid_argument(text);
  return mac;
}

// Builds an entry from numbers directly, not from rate text.
TShapingRate Rate(std::string name, std::int32_t incoming, std::int32_t outgoing) {
  TShapingRate rate;
  rate.Name = std::move(name);
  rate.Incoming = incoming;
  rate.Outgoing = outgoing;
  return rate;
}

// Names in table order, used to check sorting.
std::vector<std::string> Names(const TShapingRateTable& table) {
  std::vector<std::string> names;
  for (const TShapingRate& rate : table) names.push_back(rate.Name);
  return names;
}

// Compares the filter field by field, leaving out Groups, since each state's filter points at its
// own group list.
void ExpectSameFilter(const TTrafficFilter& actual, const TTrafficFilter& expected) {
  EXPECT_EQ(actual.Scope, expected.Scope);
  EXPECT_EQ(actual.Protocol, expected.Protocol);
  EXPECT_EQ(actual.VlanId, expected.VlanId);
  EXPECT_TRUE(actual.Source == expected.Source);
  EXPECT_TRUE(actual.Destination == expected.Destination);
}

// Wraps a body in the XML declaration and the root element that a read requires.
std::string Profile(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<simulator-profile>" + std::string(body) +
         "</simulator-profile>\n";
}

// A complete endpoint, so filter cases only spell out what they vary.
std::string Endpoint(std::string_view name, std::string_view address, std::string_view port) {
  // The address and port arguments become inner element text, so a test can pass child elements
  // such as "<type>1</type>".
  return "<" + std::string(name) + "><address>" + std::string(address) + "</address><port>" +
         std::string(port) + "</port></" + std::string(name) + ">";
}

std::string Filter(std::string_view head, std::string_view sourceAddress = "",
                   std::string_view sourcePort = "") {
  // The head goes first inside <filter>; the destination is always an empty but complete endpoint,
  // since a read fails without one.
  return "<filter>" + std::string(head) + Endpoint("source", sourceAddress, sourcePort) +
         Endpoint("destination", "", "") + "</filter>";
}

// Values that differ from every default, so a test sees which ones a load touched.
TEmulationSettings UnusualSettings() {
  TEmulationSettings s;
  s.Direction = kDirectionIncoming;
  s.RateIndex = 4;
  // XML-special characters here and in the capture paths, and blanks around a path, check that
  // writing escapes texts and that reading keeps them exactly.
  s.Adapter = "Intel(R) <Ethernet> & \"Co\"";
  s.Latency = {true, kLatencyRandom, 120, 480, 55, 35};
  s.Loss = {true, 250, kAmountFixedNumber, 3, 9};
  s.Duplication = {true, 17, kAmountFixedNumber};
  s.Reordering = {true, 44, 12};
  s.Corruption = {true, 321, kCorruptionBitErrorRatio, "1E-7", kBerPerHour};
  s.Capture = {true, "/var/tmp/before & <after>.pcap", "  spaced name.pcap  ", kWriteRename, 1500};
  s.Blocking = {true, "80, 443, 8000-8080"};
  return s;
}

// The engine's live objects and the window's values, as the profile operations see them.
class ProfileTest : public ::testing::Test {
 protected:
  // The filter is reset and pointed at this fixture's group list, the state a load expects.
  ProfileTest() {
    rates_.AddBuiltInRates();
    rates_.Sort();
    selection::ResetFilter(filter_);
    filter_.Groups = &groups_;
  }

  // Binds the fixture's members, so reading through the returned state changes them.
  TProfileState State() { return {settings_, rates_, filter_, groups_}; }

  // Returns the message of the platform::Error a read throws, or "(no error)" when the read
  // succeeds.
  std::string ReadError(std::string_view bytes) {
    TProfileState state = State();
    try {
      ReadProfileDocument(bytes, state);
    } catch (const platform::Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  std::string WriteFile(std::string_view name, std::string_view bytes) {
    const std::string path = dir_.File(name);
    // Binary mode writes the bytes unchanged, which matters for the empty and oversized files some
    // tests use.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return path;
  }

  TempDir dir_;
  TEmulationSettings settings_;
  TShapingRateTable rates_;
  TGroupList groups_;
  TTrafficFilter filter_;
};

// Fills every field the profile stores with values that differ from a fresh state.
struct FullState {
  FullState() {
    settings = UnusualSettings();
    settings.MaxQueueSize = 500;
    settings.LossResolution = 200;

    // Rate names with XML-special characters, surrounding blanks, non-ASCII letters and the
    // unlimited entry check escaping and that each name reads back exactly.
    rates.Add(Rate("My <link> & \"co\"", 30000, 60000));
    rates.Add(Rate("  blanks kept  ", 1200, 1200));
    rates.Add(Rate("Ünïcödé", 0, 64000));
    rates.Add(Rate(std::string(kUnlimitedRateName), 0, 0));
    rates.Sort();

    groups.Add("web");
    groups.Addresses(0).Add(V4("10.77.0.1"));
    groups.Addresses(0).Add(V6("fd00::5"));
    groups.Add("web");  // duplicate names are kept
    groups.Addresses(1).Add(V4("10.77.0.2"));
    groups.Add("a<b & \"c\" 'd'>");

    selection::ResetFilter(filter);
    filter.Groups = &groups;
    filter.Scope = selection::fsOnlyMatching;
    filter.Protocol = selection::fpIPv6Tcp;
    filter.VlanId = 4094;
    filter.Source.AddressKind = selection::akSingleIP;
    filter.Source.Address1 = V6("fe80::1");
    // The second address is v4 while the first is v6; both are written and read back whatever the
    // address kind.
    filter.Source.Address2 = V4("10.77.0.9");
    filter.Source.Mac = Mac("00:1A:2B:3C:4D:5E");
    filter.Source.GroupId = 1;
    filter.Destination.PortKind = selection::pkList;
    filter.Destination.Ports = {80, 443};
    filter.Destination.GroupId = 7;  // written although the kind is not "Group"
  }

  TEmulationSettings settings;
  TShapingRateTable rates;
  TGroupList groups;
  TTrafficFilter filter;

  TProfileState State() { return {settings, rates, filter, groups}; }
};

// --- Round trips -------------------------------------------------------------------------------

TEST_F(ProfileTest, EverySettingTheFilterAndTheGroupsReadBackUnchanged) {
  FullState saved;
  const std::string document = WriteProfileDocument(saved.State());

  // Set only in memory, this value must survive the read.
  settings_.MaxQueueSize = 77;
  TProfileState state = State();
  ReadProfileDocument(document, state);

  TEmulationSettings expected = saved.settings;
  // Program-wide values are not part of a profile.
  expected.MaxQueueSize = 77;
  expected.LossResolution = kDefaultResolution;
  EXPECT_EQ(settings_, expected);
  EXPECT_EQ(rates_, saved.rates);
  EXPECT_EQ(groups_, saved.groups);
  ExpectSameFilter(filter_, saved.filter);
  // The filter still points at the live group list after the groups are replaced.
  EXPECT_EQ(filter_.Groups, &groups_);
}

TEST_F(ProfileTest, FilterEndpointsAreWrittenInFullWithTheirTexts) {
  FullState saved;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(WriteProfileDocument(saved.State()).c_str()));
  const pugi::xml_node filter = document.child("simulator-profile").child("filter");
  const pugi::xml_node source = filter.child("source");
  const pugi::xml_node destination = filter.child("destination");

  struct Case {
    pugi::xml_node Node;
    const char* Path;
    const char* Text;
  };
  // Every field is written whatever its kind: the scope as enabled, the hardware address as twelve
  // hex digits with no separators, and unused addresses as 0.0.0.0. XPath positions such as
  // item[1] count from 1.
  const std::vector<Case> cases = {
      {filter, "enabled", "1"},
      {filter, "protocol", "8"},
      {filter, "vlanid", "4094"},
      {source, "address/type", "1"},
      {source, "address/address-1", "fe80::1"},
      {source, "address/address-2", "10.77.0.9"},
      {source, "address/mac", "001A2B3C4D5E"},
      {source, "address/groupid", "1"},
      {source, "port/type", "0"},
      {destination, "address/type", "3"},
      {destination, "address/address-1", "0.0.0.0"},
      {destination, "address/mac", "000000000000"},
      {destination, "address/groupid", "7"},
      {destination, "port/type", "3"},
      {destination, "port/items/item[1]", "80"},
      {destination, "port/items/item[2]", "443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const pugi::xpath_node found = c.Node.select_node(c.Path);
    ASSERT_TRUE(found);
    EXPECT_STREQ(found.node().text().get(), c.Text);
  }
  EXPECT_EQ(std::distance(destination.child("port").child("items").begin(),
                          destination.child("port").child("items").end()),
            2);
  // An endpoint with no ports still gets an empty items element.
  EXPECT_TRUE(source.child("port").child("items"));  // present, with no items
  EXPECT_FALSE(source.child("port").child("items").first_child());

  const pugi::xml_node groups = document.child("simulator-profile").child("groups");
  std::vector<std::string> written;
  for (pugi::xml_node group : groups.children()) {
    // Each line holds the element name, the name attribute read back unescaped, and the item
    // texts; duplicate and empty groups keep their places.
    std::string line = std::string(group.name()) + " " + group.attribute("name").value() + ":";
    for (pugi::xml_node item : group.children()) line += std::string(" ") + item.text().get();
    written.push_back(line);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"group web: 10.77.0.1 fd00::5", "group web: 10.77.0.2",
                                               "group a<b & \"c\" 'd'>:"}));
}

TEST_F(ProfileTest, DocumentHasTheDeclarationAndTheElementTreeInOrder) {
  FullState saved;
  const std::string text = WriteProfileDocument(saved.State());
  // rfind from position 0 checks that the text starts with the declaration.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n  <general>"), std::string::npos) << "indented";

  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(text.c_str()));
  const pugi::xml_node root = document.document_element();
  EXPECT_STREQ(root.name(), "simulator-profile");

  auto childNames = [](pugi::xml_node node) {
    std::vector<std::string> names;
    for (pugi::xml_node child : node.children()) names.emplace_back(child.name());
    return names;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* Path;
    Names Children;
  };
  // The order in which each element's children are written; reading does not depend on it, as the
  // case with sections in another order shows.
  const std::vector<Case> cases = {
      {".", {"general", "latency", "loss", "duplication", "reordering", "corruption", "capture",
             "blocking", "groups", "filter"}},
      {"general", {"rates", "direction", "rateindex", "cardindex"}},
      {"general/rates/item[1]", {"name", "rate"}},
      {"latency", {"enabled", "type", "delayfrom", "delayto", "impact", "correlation"}},
      {"loss", {"enabled", "impact", "type", "burstlo", "bursthi"}},
      {"duplication", {"enabled", "impact", "type"}},
      {"reordering", {"enabled", "impact", "gap"}},
      {"corruption", {"enabled", "impact", "type", "berval", "time"}},
      {"capture", {"enabled", "before", "after", "writemode", "snaplen"}},
      {"blocking", {"enabled", "portlist"}},
      {"filter", {"enabled", "protocol", "vlanid", "source", "destination"}},
      {"filter/source", {"address", "port"}},
      {"filter/source/address", {"type", "address-1", "address-2", "mac", "groupid"}},
      {"filter/source/port", {"type", "items"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    const pugi::xpath_node node = root.select_node(c.Path);
    ASSERT_TRUE(node);
    EXPECT_EQ(childNames(node.node()), c.Children);
  }

  // Encodings: booleans as words, integers in decimal, texts unchanged.
  EXPECT_STREQ(root.child("latency").child("enabled").text().get(), "true");
  // kDirectionIncoming is written as the number 0.
  EXPECT_STREQ(root.child("general").child("direction").text().get(), "0");
  EXPECT_STREQ(root.child("capture").child("after").text().get(), "  spaced name.pcap  ");
}

TEST_F(ProfileTest, SavingLeavesOutUnlimitedAndWritesAnEmptyAdapterAsAnEmptyElement) {
  settings_.Adapter.clear();
  settings_.Latency.Enabled = false;
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string(WriteProfileDocument(State()).c_str()));
  const pugi::xml_node general = document.document_element().child("general");

  std::vector<std::string> written;
  for (pugi::xml_node item : general.child("rates").children()) {
    written.push_back(std::string(item.child("name").text().get()) + "=" + item.child("rate").text().get());
  }
  // One entry fewer than the table holds: the unlimited entry is not written.
  ASSERT_EQ(written.size(), rates_.Count() - 1);
  // The table is written in its sorted order, so the modem rate, first after the unlimited entry,
  // comes first.
  EXPECT_EQ(written.front(), "14.4 Kbps (modem)=14400");
  for (const std::string& line : written) EXPECT_EQ(line.find("Unlimited"), std::string::npos);

  ASSERT_TRUE(general.child("cardindex"));
  // An empty adapter still writes a cardindex element, with no text.
  EXPECT_STREQ(general.child("cardindex").text().get(), "");
  EXPECT_STREQ(document.document_element().child("latency").child("enabled").text().get(), "false");

  // "Unlimited" is added again on reading, so the same table comes back.
  const TShapingRateTable before = rates_;
  const std::string saved = WriteProfileDocument(State());
  // Clearing the table first shows that the read rebuilds it, unlimited entry included, rather
  // than merging into it.
  rates_.Clear();
  TProfileState state = State();
  ReadProfileDocument(saved, state);
  EXPECT_EQ(rates_, before);
}

// --- Reading values ----------------------------------------------------------------------------

struct SettingsCase {
  const char* Name;
  const char* Body;
  std::function<void(TEmulationSettings&)> Change;  // what the load does to UnusualSettings()
};

TEST_F(ProfileTest, MissingOrEmptyValuesReadAsTheirDefaultsAndOthersAsWritten) {
  // A section that is present sets every field it holds, taking a default for each missing or
  // empty child: latency impact 1, other impacts 10, snap length 65535, direction both. A section
  // that is absent leaves its fields as they were. Booleans read true only for "true" in any case
  // with blanks trimmed, so "1" and "yes" read false. Integers allow blanks and a sign, indexes
  // are taken without a range check, cardindex is kept as text, and texts keep their blanks.
  const std::vector<SettingsCase> cases = {
      {"missing latency children", "<latency/>",
       [](TEmulationSettings& s) { s.Latency = {false, 0, 0, 0, 1, 0}; }},
      {"empty latency children",
       "<latency><enabled/><type></type><delayfrom/><delayto/><impact></impact><correlation/></latency>",
       [](TEmulationSettings& s) { s.Latency = {false, 0, 0, 0, 1, 0}; }},
      {"missing loss children", "<loss/>",
       [](TEmulationSettings& s) { s.Loss = {false, 10, 0, 1, 1}; }},
      {"missing duplication children", "<duplication/>",
       [](TEmulationSettings& s) { s.Duplication = {false, 10, 0}; }},
      {"missing reordering children", "<reordering/>",
       [](TEmulationSettings& s) { s.Reordering = {false, 10, 1}; }},
      {"missing corruption children", "<corruption/>",
       [](TEmulationSettings& s) { s.Corruption = {false, 10, 0, "", 0}; }},
      {"missing capture children", "<capture/>",
       [](TEmulationSettings& s) { s.Capture = {false, "", "", 0, 65535}; }},
      {"missing blocking children", "<blocking/>", [](TEmulationSettings& s) { s.Blocking = {false, ""}; }},
      {"missing general children", "<general/>",
       [](TEmulationSettings& s) {
         s.Direction = kDirectionBoth;
         s.RateIndex = 0;
         s.Adapter = "";
       }},
      {"TRUE and an empty impact", "<reordering><enabled>TRUE</enabled><impact></impact><gap>5</gap></reordering>",
       [](TEmulationSettings& s) { s.Reordering = {true, 10, 5}; }},
      {"booleans ignore case and blanks",
       "<loss><enabled> True </enabled></loss><duplication><enabled>tRuE</enabled></duplication>",
       [](TEmulationSettings& s) {
         s.Loss = {true, 10, 0, 1, 1};
         s.Duplication = {true, 10, 0};
       }},
      {"other boolean texts read as false",
       "<loss><enabled>yes</enabled></loss><duplication><enabled>1</enabled></duplication>"
       "<blocking><enabled>FALSE</enabled><portlist>22</portlist></blocking>",
       [](TEmulationSettings& s) {
         s.Loss = {false, 10, 0, 1, 1};
         s.Duplication = {false, 10, 0};
         s.Blocking = {false, "22"};
       }},
      {"adapter position kept as text", "<general><cardindex>7</cardindex></general>",
       [](TEmulationSettings& s) {
         s.Direction = kDirectionBoth;
         s.RateIndex = 0;
         s.Adapter = "7";
       }},
      {"adapter name kept as text", "<general><direction>1</direction><cardindex>eth0</cardindex></general>",
       [](TEmulationSettings& s) {
         s.Direction = kDirectionOutgoing;
         s.RateIndex = 0;
         s.Adapter = "eth0";
       }},
      {"positions are not clamped",
       "<general><direction>-5</direction><rateindex>99</rateindex></general>"
       "<capture><writemode>42</writemode><snaplen>-1</snaplen></capture>",
       [](TEmulationSettings& s) {
         s.Direction = -5;
         s.RateIndex = 99;
         s.Adapter = "";
         s.Capture = {false, "", "", 42, -1};
       }},
      {"integers with blanks, sign and extremes",
       "<latency><delayfrom> +7 </delayfrom><delayto>2147483647</delayto>"
       "<correlation>-2147483648</correlation></latency>",
       [](TEmulationSettings& s) { s.Latency = {false, 0, 7, 2147483647, 1, -2147483647 - 1}; }},
      {"every corruption type", "<corruption><type>2</type><berval>0.5</berval><time>1</time></corruption>",
       [](TEmulationSettings& s) { s.Corruption = {false, 10, 2, "0.5", 1}; }},
      {"escaped and CDATA texts",
       "<capture><before>/tmp/a&amp;b/&lt;x&gt;.pcap</before><after><![CDATA[<raw & text>]]></after></capture>",
       [](TEmulationSettings& s) { s.Capture = {false, "/tmp/a&b/<x>.pcap", "<raw & text>", 0, 65535}; }},
      {"blank-only text kept", "<corruption><berval>   </berval></corruption>",
       [](TEmulationSettings& s) { s.Corruption = {false, 10, 0, "   ", 0}; }},
      {"sections in another order", "<blocking><enabled>true</enabled></blocking><latency/>",
       [](TEmulationSettings& s) {
         s.Blocking = {true, ""};
         s.Latency = {false, 0, 0, 0, 1, 0};
       }},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every case starts from the same values, so each Change describes only that case's effect.
    settings_ = UnusualSettings();
    TEmulationSettings expected = settings_;
    c.Change(expected);
    TProfileState state = State();
    ReadProfileDocument(Profile(c.Body), state);
    EXPECT_EQ(settings_, expected);
  }
}

TEST_F(ProfileTest, RootWithoutChildrenEmptiesOnlyTheGroups) {
  FullState live;
  const TEmulationSettings settingsBefore = live.settings;
  const TShapingRateTable ratesBefore = live.rates;
  const TTrafficFilter filterBefore = live.filter;

  TProfileState state = live.State();
  // No declaration is needed; with no sections, the settings, rates and filter keep their values.
  ReadProfileDocument("<simulator-profile/>", state);
  EXPECT_EQ(live.settings, settingsBefore);
  EXPECT_EQ(live.rates, ratesBefore);
  ExpectSameFilter(live.filter, filterBefore);
  EXPECT_EQ(live.groups.Count(), 0);
}

// --- The rate list -----------------------------------------------------------------------------

TEST_F(ProfileTest, RateListReplacesTheTableOnlyWhenPresent) {
  struct Case {
    const char* Name;
    const char* Body;
    std::vector<std::string> Names;  // empty: the table is kept
  };
  // When a rates element is present, the table is rebuilt from its items whatever their element
  // name, with comments skipped. The unlimited entry is added first and the rest sorted: 1200
  // before 64000 before 10000000. An item without a name gets an empty one.
  const std::vector<Case> cases = {
      {"general without rates", "<general><direction>1</direction></general>", {}},
      {"empty rates", "<general><rates/></general>", {"Unlimited"}},
      {"items are sorted after Unlimited",
       "<general><rates><item><name>Fast</name><rate>10000000</rate></item>"
       "<item><name>Slow</name><rate>64000:Unlimited</rate></item>"
       "<entry><name>Any element name</name><rate>1200</rate></entry><!-- note --></rates></general>",
       {"Unlimited", "Any element name", "Slow", "Fast"}},
      {"an item without a name", "<general><rates><item><rate>9600</rate></item></rates></general>",
       {"Unlimited", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    rates_.AddBuiltInRates();
    rates_.Sort();
    // Each case records the table just before its read, so a kept table is compared with what it
    // held.
    const std::vector<std::string> before = Names(rates_);
    TProfileState state = State();
    ReadProfileDocument(Profile(c.Body), state);
    EXPECT_EQ(Names(rates_), c.Names.empty() ? before : c.Names);
  }
  // The last case left its nameless entry; its rate of 9600 comes back as the same text.
  const int slow = rates_.IndexOfName("");
  ASSERT_GE(slow, 0);
  EXPECT_EQ(RateToText(rates_[static_cast<std::size_t>(slow)]), "9600");
}

TEST_F(ProfileTest, BadRateStopsTheLoadAndKeepsThePreviousTable) {
  struct Case {
    const char* Item;
    const char* Message;
  };
  // A missing or empty rate reads as 0 and fails the range check, and text that is not a rate
  // fails its format check. The item before it is good, which shows the table is replaced only
  // after every item parses.
  const std::vector<Case> cases = {
      {"<item><name>No rate</name></item>",
       "Unable to open the profile: Invalid rate value: 0. Must be between 1200 and 1000000000."},
      {"<item><name>Empty rate</name><rate></rate></item>",
       "Unable to open the profile: Invalid rate value: 0. Must be between 1200 and 1000000000."},
      {"<item><name>Words</name><rate>fast</rate></item>", "Unable to open the profile: Invalid rate format: fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Item);
    // Fresh live values for each case, so a change left by an earlier case cannot pass for a kept
    // one.
    rates_.Clear();
    rates_.Add(Rate("Mine", 64000, 64000));
    settings_.Direction = kDirectionIncoming;
    groups_.Add("kept");
    const std::string path = WriteFile("bad-rate.xml",
                                       Profile(std::string("<general><rates><item><name>Good</name>"
                                                           "<rate>128000</rate></item>") +
                                               c.Item + "</rates><direction>1</direction></general>"));
    TProfileState state = State();
    try {
      // Goes through a file with no store, so messages carry the "Unable to open the profile: "
      // prefix.
      LoadProfile(path, state, nullptr);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_EQ(Names(rates_), std::vector<std::string>{"Mine"});
    EXPECT_EQ(settings_.Direction, kDirectionIncoming);  // read after the rates: not reached
    // The read stops before the groups, so the list is not emptied.
    EXPECT_GT(groups_.Count(), 0);
  }
}

// --- Failures ----------------------------------------------------------------------------------

TEST_F(ProfileTest, DocumentsThatCannotBeReadGiveTheReason) {
  struct Case {
    const char* Name;
    std::string Bytes;
    const char* Reason;  // null: any reason other than the wrong-root one
  };
  // A wrong or missing root, whose name is compared with case, gives one fixed message; malformed
  // XML gives the parser's message with its offset. Integers must be decimal within 32 signed
  // bits, and corruption types 3 and -1 are refused while 2 is read.
  const std::vector<Case> cases = {
      {"wrong root", "<?xml version=\"1.0\"?><profile><general/></profile>", "Incorrect profile supplied"},
      {"root name differs in case", "<Simulator-Profile/>", "Incorrect profile supplied"},
      {"no element at all", "<?xml version=\"1.0\"?><!-- nothing -->", "Incorrect profile supplied"},
      {"blanks only", " \n\t", "Incorrect profile supplied"},
      {"no bytes", "", "Incorrect profile supplied"},
      {"unclosed element", "<simulator-profile><general>", nullptr},
      {"mismatched tags", "<simulator-profile><latency></loss></simulator-profile>", nullptr},
      {"bad attribute", "<simulator-profile a=1/>", nullptr},
      {"not a number", Profile("<latency><delayfrom>abc</delayfrom></latency>"),
       "'abc' is not a valid integer value"},
      {"beyond 32 bits", Profile("<loss><impact>3000000000</impact></loss>"),
       "'3000000000' is not a valid integer value"},
      {"hexadecimal", Profile("<general><direction>0x1</direction></general>"),
       "'0x1' is not a valid integer value"},
      {"corruption type 3", Profile("<corruption><type>3</type></corruption>"),
       "Internal error: unknown corruption type 3"},
      {"corruption type -1", Profile("<corruption><type>-1</type></corruption>"),
       "Internal error: unknown corruption type -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string reason = ReadError(c.Bytes);
    if (c.Reason != nullptr) {
      EXPECT_EQ(reason, c.Reason);
    } else {
      EXPECT_NE(reason, "(no error)");
      EXPECT_NE(reason, "Incorrect profile supplied");
      // A malformed document must say where the parser stopped.
      EXPECT_NE(reason.find("at offset"), std::string::npos) << reason;
    }
  }
}

TEST_F(ProfileTest, ValuesReadBeforeAFailureStay) {
  settings_ = UnusualSettings();
  groups_.Add("kept");
  TEmulationSettings expected = settings_;
  // Latency reads its delayfrom and takes defaults for the rest. Corruption takes its enabled and
  // impact values before type 7 fails, so its other fields and the whole blocking section keep
  // their earlier values.
  expected.Latency = {false, 0, 250, 0, 1, 0};
  expected.Corruption.Enabled = false;
  expected.Corruption.Impact = 5;

  TProfileState state = State();
  EXPECT_THROW(ReadProfileDocument(Profile("<latency><delayfrom>250</delayfrom></latency>"
                                           "<corruption><enabled>false</enabled><impact>5</impact>"
                                           "<type>7</type><berval>x</berval></corruption>"
                                           "<blocking><enabled>false</enabled></blocking>"),
                                   state),
               platform::Error);
  EXPECT_EQ(settings_, expected);
  EXPECT_EQ(groups_.Count(), 1);  // the groups part comes last and was not reached
}

// --- Filter and groups -------------------------------------------------------------------------

TEST_F(ProfileTest, FilterAddressTextsFollowTheTextRules) {
  struct Case {
    const char* Text;
    TIPAddr Expected;
  };
  const std::vector<Case> cases = {
      {"16885952", V4("192.168.1.1")},
      {"16777343", V4("127.0.0.1")},
      {"-1", V4("255.255.255.255")},
      {"0", V4("0.0.0.0")},
      {"", V4("0.0.0.0")},
      {"10.77.0.5", V4("10.77.0.5")},
      {"10.0.0.300", V4("255.255.255.255")},
      {"1.2.3.4:80", V4("255.255.255.255")},  // a dot wins over a colon
      {"fe80::1", V6("fe80::1")},
      {"fe80::zz", V6("fe80::")},        // words before the bad group
      {"1:2:3:x:5:6:7:8", V6("1:2:3::")},
      // Written on lines of their own, as a hand-edited profile may hold them.
      {"\n        10.77.0.5\n      ", V4("10.77.0.5")},
      {" \t fe80::1 \r\n", V6("fe80::1")},
      {"\n  16885952\n", V4("192.168.1.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    filter_.Source.Address1 = V4("9.9.9.9");
    TProfileState state = State();
    ReadProfileDocument(
        Profile(Filter("", std::string("<address-1>") + c.Text + "</address-1><address-2>" + c.Text +
                               "</address-2>")),
        state);
    EXPECT_EQ(filter_.Source.Address1, c.Expected) << selection::IPAddrToText(filter_.Source.Address1);
    EXPECT_EQ(filter_.Source.Address2, c.Expected);
  }
}

TEST_F(ProfileTest, IntegersAreStoredInTheirFieldsWidth) {
  struct Case {
    const char* Name;
    std::string Body;
    std::function<void(TTrafficFilter&)> Change;  // applied to a reset filter
  };
  // Integers keep only their field's width: enabled 258 gives scope 2, protocol -1 gives 255,
  // vlanid 70000 gives 70000 - 65536 = 4464, and address type 261 gives 5. A port item that is not
  // a number, is empty or is too large for 32 bits reads as 0, while -1 gives 65535. The hardware
  // address accepts dashes and lower case; a bad one, or a missing address element, leaves the
  // reset values.
  const std::vector<Case> cases = {
      {"scope 2 and protocol 99", Filter("<enabled>2</enabled><protocol>99</protocol>"),
       [](TTrafficFilter& f) {
         f.Scope = selection::fsNotMatching;
         f.Protocol = 99;
       }},
      {"low 8 and 16 bits", Filter("<enabled>258</enabled><protocol>-1</protocol><vlanid>70000</vlanid>",
                                   "<type>261</type><groupid>-7</groupid>", "<type>259</type>"),
       [](TTrafficFilter& f) {
         f.Scope = 2;
         f.Protocol = 255;
         f.VlanId = 4464;
         f.Source.AddressKind = 5;
         f.Source.GroupId = -7;
         f.Source.PortKind = 3;
       }},
      {"ports", Filter("", "", "<items><item>70000</item><item>port</item><item>-1</item><item/>"
                               "<item>443</item><item>99999999999</item></items>"),
       [](TTrafficFilter& f) { f.Source.Ports = {4464, 0, 65535, 0, 443, 0}; }},
      {"hardware address forms", Filter("", "<mac>00-1a-2b-3c-4d-5e</mac>"),
       [](TTrafficFilter& f) { f.Source.Mac = Mac("001A2B3C4D5E"); }},
      {"bad hardware address", Filter("", "<mac>not a mac</mac>"), [](TTrafficFilter&) {}},
      {"endpoint without address", "<filter><enabled>1</enabled><source><port><type>1</type></port></source>" +
                                       Endpoint("destination", "", "") + "</filter>",
       [](TTrafficFilter& f) {
         f.Scope = 1;
         f.Source.PortKind = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FullState live;  // every field differs from the defaults
    TTrafficFilter expected;
    selection::ResetFilter(expected);
    c.Change(expected);
    TProfileState state = live.State();
    ReadProfileDocument(Profile(c.Body), state);
    ExpectSameFilter(live.filter, expected);
  }
}

TEST_F(ProfileTest, GroupItemsFollowTheTextRulesAndUnreadableOnesAreSkipped) {
  groups_.Add("old");
  TProfileState state = State();
  ReadProfileDocument(Profile("<groups><group name=\"lab &amp; test\"><item>10.0.0.300</item><item>host</item>"
                              "<item/><item>16885952</item><item>fd00::5</item><!-- c --><item>10.77.0.1</item>"
                              "<item>\n      10.77.0.9\n    </item></group><group/><anything name=\"web\"><item>10.77.0.2</item></anything>"
                              "<group name=\"web\"/></groups>"),
                      state);
  TGroupList expected;
  expected.Add("lab & test");
  for (const TIPAddr& a : {V4("255.255.255.255"), V6("fd00::5"), V4("10.77.0.1"), V4("10.77.0.9")}) expected.Addresses(0).Add(a);
  expected.Add("");
  expected.Add("web");
  expected.Addresses(2).Add(V4("10.77.0.2"));
  expected.Add("web");
  EXPECT_EQ(groups_, expected);
}

TEST_F(ProfileTest, WithoutFilterTheFilterKeepsItsValues) {
  FullState live;
  const TTrafficFilter before = live.filter;
  TProfileState state = live.State();
  // A document with groups but no filter empties the group list and leaves the filter, GroupId
  // included, unchanged.
  ReadProfileDocument(Profile("<groups/>"), state);
  ExpectSameFilter(live.filter, before);
  EXPECT_EQ(live.groups.Count(), 0);
  EXPECT_EQ(live.filter.Source.GroupId, 1);  // now points past the emptied list
}

TEST_F(ProfileTest, IncompleteFilterStopsTheLoadKeepingWhatWasRead) {
  struct Case {
    const char* Name;
    std::string Body;
    const char* Reason;
    std::function<void(TTrafficFilter&)> Change;  // applied to the filter before the load
  };
  const std::vector<Case> cases = {
      {"no source", "<filter><enabled>2</enabled>" + Endpoint("destination", "", "") + "</filter>",
       "The traffic filter has no 'source' element",
       [](TTrafficFilter& f) {
         f.Scope = 2;
         f.Protocol = 0;
         f.VlanId = 0;
       }},
      {"no destination", "<filter>" + Endpoint("source", "<type>0</type>", "") + "</filter>",
       "The traffic filter has no 'destination' element",
       [](TTrafficFilter& f) {
         f.Scope = 0;
         f.Protocol = 0;
         f.VlanId = 0;
         f.Source = TFilterEndpoint{};
         f.Source.AddressKind = 0;
       }},
      {"no port", "<filter><protocol>1</protocol><source><address/></source></filter>",
       "The traffic filter's 'source' has no 'port' element",
       [](TTrafficFilter& f) {
         f.Scope = 0;
         f.Protocol = 1;
         f.VlanId = 0;
         f.Source = TFilterEndpoint{};
       }},
      {"address not an integer", Filter("<protocol>7</protocol>", "<type>1</type><address-1>abc</address-1>"),
       "'abc' is not a valid integer value",
       [](TTrafficFilter& f) {
         f.Scope = 0;
         f.Protocol = 7;
         f.VlanId = 0;
         f.Source.AddressKind = 1;
       }},
      {"address beyond 32 bits", Filter("", "<address-2>3232235777</address-2>"),
       "'3232235777' is not a valid integer value",
       [](TTrafficFilter& f) {
         f.Scope = 0;
         f.Protocol = 0;
         f.VlanId = 0;
         f.Source.AddressKind = selection::akAnyIP;
         f.Source.Address1 = V4("0.0.0.0");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FullState live;
    TTrafficFilter expected = live.filter;
    c.Change(expected);
    TProfileState state = live.State();
    try {
      // The groups come first in this document, so they are read before the filter fails.
      ReadProfileDocument(Profile("<groups><group name=\"read\"/></groups>" + c.Body), state);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_STREQ(e.what(), c.Reason);
    }
    ExpectSameFilter(live.filter, expected);
    ASSERT_EQ(live.groups.Count(), 1);
    EXPECT_EQ(live.groups.Name(0), "read");
  }
}

// --- Files and the settings store --------------------------------------------------------------

std::string LoadErrorText(const std::string& path, TProfileState& state) {
  try {
    LoadProfile(path, state, nullptr);
  } catch (const platform::Error& e) {
    return e.what();
  }
  return "(no error)";
}

// xmllint runs through a shell: Linux only.
#if !defined(_WIN32)
TEST_F(ProfileTest, FileRoundTripIsWellFormedForXmllint) {
  FullState saved;
  const std::string path = dir_.File("saved.xml");
  WriteFile("saved.xml", std::string(100000, 'x'));  // a longer file is replaced, not overlaid
  SaveProfile(path, saved.State(), nullptr);

  FILE* pipe = ::popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = ::pclose(pipe);
  // WIFEXITED is checked first, since WEXITSTATUS has meaning only for a normal exit; the shell
  // exits with 127 when it cannot find the command.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 127) << "xmllint is not installed (libxml2-utils)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  TProfileState state = State();
  // LoadProfile returns true when a document was read.
  EXPECT_TRUE(LoadProfile(path, state, nullptr));
  EXPECT_EQ(rates_, saved.rates);
  EXPECT_EQ(groups_, saved.groups);
  ExpectSameFilter(filter_, saved.filter);
  EXPECT_EQ(settings_.Capture, saved.settings.Capture);
}

#endif  // !defined(_WIN32)

TEST_F(ProfileTest, FileFailuresCarryTheSystemsText) {
  TProfileState state = State();
  EXPECT_EQ(LoadErrorText(dir_.File("missing.xml"), state),
            "Unable to open the profile: " + platform::ErrorText(ENOENT));
  // File("") ends in '/', naming the folder, and opening a folder as the profile fails with
  // EISDIR.
  EXPECT_EQ(LoadErrorText(dir_.File(""), state), "Unable to open the profile: " + platform::ErrorText(EISDIR));

  const std::string wrongRoot = WriteFile("wrong.xml", "<profile/>");
  EXPECT_EQ(LoadErrorText(wrongRoot, state), "Unable to open the profile: Incorrect profile supplied");

  try {
    SaveProfile(dir_.File("no-such-folder/p.xml"), state, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
#if defined(_WIN32)
    // ERROR_PATH_NOT_FOUND, in the system's words.
    EXPECT_EQ(std::string(e.what()), "Unable to save the profile: " + platform::WindowsErrorText(3));
#else
    // The folder does not exist, so creating the file fails with ENOENT.
    EXPECT_EQ(std::string(e.what()), "Unable to save the profile: " + platform::ErrorText(ENOENT));
#endif
  }
}

TEST_F(ProfileTest, EmptyFileIsNotAnErrorAndChangesNothing) {
  settings_ = UnusualSettings();
  groups_.Add("kept");
  const TShapingRateTable before = rates_;
  const std::string path = WriteFile("empty.xml", "");
  TProfileState state = State();
  // A zero-byte file returns false and leaves even the group list alone, unlike a document with an
  // empty root.
  EXPECT_FALSE(LoadProfile(path, state, nullptr));
  EXPECT_EQ(settings_, UnusualSettings());
  EXPECT_EQ(rates_, before);
  EXPECT_EQ(groups_.Count(), 1);
}

TEST_F(ProfileTest, StoreValueRoundTripAndItsAbsence) {
  const testsupport::StorePlace place(dir_.File("config"));
  const std::string& storePath = place.Path();
  FullState saved;
  {
    platform::SettingsStore store(storePath);
    TProfileState state = State();
    // With an empty path the store is used; no stored value, or no store at all, returns false.
    EXPECT_FALSE(LoadProfile("", state, &store)) << "no value yet";
    EXPECT_FALSE(LoadProfile("", state, nullptr)) << "no store";
    // Saving with an empty path writes the document into the store.
    SaveProfile("", saved.State(), &store);
  }

  platform::SettingsStore reopened(storePath);  // what Save wrote to disk
  const std::optional<platform::SettingsStore::Value> value =
      reopened.Read("Software\\Tessaro\\Tessaro Linkwarp", "Configuration");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->Type, platform::SettingsStore::ValueType::Binary);
  const std::string document = WriteProfileDocument(saved.State());
  // The stored value holds exactly the bytes WriteProfileDocument produces.
  EXPECT_EQ(std::string(value->Binary.begin(), value->Binary.end()), document);

  TProfileState state = State();
  EXPECT_TRUE(LoadProfile("", state, &reopened));
  EXPECT_EQ(rates_, saved.rates);
  EXPECT_EQ(groups_, saved.groups);
  ExpectSameFilter(filter_, saved.filter);
  EXPECT_EQ(settings_.Blocking, saved.settings.Blocking);

  // An empty value and a value of another type are no bytes: nothing changes.
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "empty binary" : "string");
    if (binary) {
      // Empty binary data and a string, even one holding XML, count as no document.
      reopened.WriteBinary(kProfileStoreKey, kProfileStoreValue, {});
    } else {
      reopened.WriteString(kProfileStoreKey, kProfileStoreValue, "<profile/>");
    }
    groups_.Add("kept");
    EXPECT_FALSE(LoadProfile("", state, &reopened));
    EXPECT_GT(groups_.Count(), 0);
  }

  // A store that cannot be written reports the store's failure.
  platform::SettingsStore unwritable(dir_.File("blocked/settings"));
  // A file where the store's folder belongs keeps the store from being written.
  WriteFile("blocked", "a file where the store's folder should be");
  try {
    SaveProfile("", State(), &unwritable);
    ADD_FAILURE() << "no error";
  } catch (const platform::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Unable to save the profile: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace config

namespace config {
namespace {

TEST_F(ProfileTest, SeedIsReadWhenPresentAndAbsentInOlderProfiles) {
  struct Case {
    const char* Body;
    std::optional<std::uint64_t> Seed;
    const char* Error;  // nullptr: reads
  };
  // An empty or missing seed reads as none, clearing the 7 set before. The full unsigned 64-bit
  // range is read with blanks trimmed; a value beyond it, a minus sign or hex fails with the seed
  // message.
  const Case cases[] = {
      {"<general><rateindex>0</rateindex></general>", std::nullopt, nullptr},
      {"<general><seed></seed></general>", std::nullopt, nullptr},
      {"<general><seed>42</seed></general>", 42, nullptr},
      {"<general><seed> 18446744073709551615\n</seed></general>", 18446744073709551615ull, nullptr},
      {"<general><seed>18446744073709551616</seed></general>", std::nullopt, "'18446744073709551616' is not a valid seed"},
      {"<general><seed>-1</seed></general>", std::nullopt, "'-1' is not a valid seed"},
      {"<general><seed>0x10</seed></general>", std::nullopt, "'0x10' is not a valid seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Body);
    settings_.Seed = 7;  // a profile that names none leaves no seed behind
    if (c.Error) {
      EXPECT_EQ(ReadError(Profile(c.Body)), c.Error);
      continue;
    }
    TProfileState state = State();
    ReadProfileDocument(Profile(c.Body), state);
    EXPECT_EQ(settings_.Seed, c.Seed);
  }
}

TEST_F(ProfileTest, SeedIsWrittenOnlyWhenChosen) {
  settings_.Seed.reset();
  // No seed element is written when none is set; a chosen seed is written in decimal and reads
  // back.
  EXPECT_EQ(WriteProfileDocument(State()).find("<seed>"), std::string::npos);
  settings_.Seed = 123456789012345ull;
  const std::string text = WriteProfileDocument(State());
  EXPECT_NE(text.find("<seed>123456789012345</seed>"), std::string::npos);
  settings_.Seed.reset();
  TProfileState state = State();
  ReadProfileDocument(text, state);
  EXPECT_EQ(settings_.Seed, 123456789012345ull);
}

}  // namespace
}  // namespace config
