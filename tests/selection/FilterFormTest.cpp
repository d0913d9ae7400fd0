/*
 * Tests how the filter dialog's form model is checked, written to a TTrafficFilter and loaded
 * back, and how the groups editor keeps its own copy of the group list. Every validation case
 * starts from one passing form and changes a few fields, then expects the first problem
 * ValidateFilterForm reports: its message, its side and the control to focus. The round-trip tests
 * write a form with WriteFilterForm and read it back with LoadFilterForm. The groups tests follow
 * positions the filter uses through deletions and additions in TGroupsEditor.
 */
#include "selection/FilterForm.h"

#include <gtest/gtest.h>

#include "platform/Network.h"
#include "selection/GroupsEditor.h"

namespace selection {
namespace {

// Parses with the platform's classic IPv4 text rules rather than the code under test.
TIPAddr V4(const char* text) { return TIPAddr::Create(platform::ClassicIPv4FromText(text)); }

// A literal that fails to parse shows up as a test failure instead of quietly becoming the
// all-zero address.
TIPAddr V6(const char* text) {
  TIn6_addr address{};
  EXPECT_TRUE(TextToIn6Addr(text, address));
  return TIPAddr::Create(address);
}

// A form that passes: IPv4 TCP from 10.77.0.1 to any address, every port.
TFilterForm Passing() {
  TFilterForm form;
  // Only the source address is set; the destination accepts any address and both port kinds keep
  // their defaults, which need no check.
  form.Scope = fsOnlyMatching;
  form.Protocol = fpIPv4Tcp;
  form.Source.AddressKind = akSingleIP;
  form.Source.V4First = V4("10.77.0.1");
  form.Destination.AddressKind = akAnyIP;
  return form;
}

// Change edits a copy of Passing(). Destination and Control are expected only when Message is set,
// and must match the problem's side and the control that should take the focus.
struct ValidationCase {
  const char* Name;
  void (*Change)(TFilterForm&);
  const char* Message;  // empty: the form passes
  bool Destination;
  TFormControl Control;
};

// Each case changes only what it names. When several fields are wrong, the expected message is the
// first problem in the validator's order: source address, source port, destination address,
// destination port.
const ValidationCase kValidation[] = {
    {"passing", [](TFilterForm&) {}, "", false, TFormControl::LocalHost},
    {"local host both ends IPv4",
     [](TFilterForm& f) {
       // With an IPv4 protocol, local host at both ends is refused. The next case shows that fpAny
       // lets the same pair through.
       f.Protocol = fpIPv4Any;
       f.Source.AddressKind = f.Destination.AddressKind = akLocalHost;
     },
     "Please select another source or destination IP address", false, TFormControl::LocalHost},
    {"local host both ends with Any",
     [](TFilterForm& f) {
       f.Protocol = fpAny;
       f.Source.AddressKind = f.Destination.AddressKind = akLocalHost;
     },
     "", false, TFormControl::LocalHost},
    // "Any", PPPoE and ARP check nothing on the endpoint pages, however wrong they are.
    {"Any skips every endpoint check",
     [](TFilterForm& f) {
       // Each of these would fail under an IPv4 protocol: a reversed range, a single port left
       // empty, and a group with no index.
       f.Protocol = fpAny;
       f.Source.AddressKind = akIPRange;
       f.Source.V4First = V4("10.0.0.10");
       f.Source.V4Last = V4("10.0.0.1");
       f.Source.PortKind = pkSingle;
       f.Destination.AddressKind = akGroup;
     },
     "", false, TFormControl::LocalHost},
    {"ARP skips the MAC check",
     [](TFilterForm& f) {
       // An unparsable MAC passes because ARP skips the endpoint checks.
       f.Protocol = fpArp;
       f.Source.AddressKind = akMac;
       f.Source.MacText = "nonsense";
     },
     "", false, TFormControl::LocalHost},
    {"ICMP checks addresses but not ports",
     [](TFilterForm& f) {
       // An empty port list is refused for TCP (see "empty source port list") but passes here
       // because ICMP has no ports.
       f.Protocol = fpIPv4Icmp;
       f.Source.PortKind = pkList;
     },
     "", false, TFormControl::LocalHost},
    {"bad source MAC",
     [](TFilterForm& f) {
       // Ten hex digits are two short of a MAC address.
       f.Source.AddressKind = akMac;
       f.Source.MacText = "00155D01A2";
     },
     "Please specify a correct source MAC address", false, TFormControl::MacText},
    {"source MAC", [](TFilterForm& f) {
       // Lower-case hex digits are accepted.
       f.Source.AddressKind = akMac;
       f.Source.MacText = "00155d01a2b3";
     }, "", false, TFormControl::LocalHost},
    {"no group chosen",
     [](TFilterForm& f) { f.Source.AddressKind = akGroup; },
     "Please choose a group. See Tools - Groups to define a group.", false, TFormControl::GroupList},
    {"empty source IPv4", [](TFilterForm& f) { f.Source.V4First = TIPAddr(); },
     "Please specify a source IPv4 address", false, TFormControl::FirstAddress},
    {"IPv6 address left with an IPv4 protocol",
     [](TFilterForm& f) {
       // The IPv6 edit is ignored under an IPv4 protocol, so the empty IPv4 edit is what gets
       // reported.
       f.Source.V4First = TIPAddr();
       f.Source.V6First = "fe80::1";
     },
     "Please specify a source IPv4 address", false, TFormControl::FirstAddress},
    {"all-zero source IPv6",
     [](TFilterForm& f) {
       // "::" parses but is all zero, which counts as no address.
       f.Protocol = fpIPv6Tcp;
       f.Source.V6First = "::";
     },
     "Please specify a source IPv6 address", false, TFormControl::FirstAddress},
    {"range without from",
     [](TFilterForm& f) {
       // A range with only the to end set reports the from end, pointing at FirstAddress.
       f.Source.AddressKind = akIPRange;
       f.Source.V4First = TIPAddr();
       f.Source.V4Last = V4("10.0.0.1");
     },
     "Please specify a from IPv4 address", false, TFormControl::FirstAddress},
    {"range without to",
     [](TFilterForm& f) { f.Source.AddressKind = akIPRange; },
     "Please specify a to IPv4 address", false, TFormControl::LastAddress},
    {"reversed IPv4 range",
     [](TFilterForm& f) {
       // The from address must lie below the to address.
       f.Source.AddressKind = akIPRange;
       f.Source.V4First = V4("10.0.0.10");
       f.Source.V4Last = V4("10.0.0.1");
     },
     "Please specify a correct IPv4 range", false, TFormControl::FirstAddress},
    {"equal IPv4 range",
     [](TFilterForm& f) {
       // Equal ends are refused as well, so a range needs at least two addresses.
       f.Source.AddressKind = akIPRange;
       f.Source.V4First = f.Source.V4Last = V4("10.0.0.1");
     },
     "Please specify a correct IPv4 range", false, TFormControl::FirstAddress},
    // Unsigned order: 128.0.0.1 lies above 127.255.255.0.
    {"IPv4 range across 128",
     [](TFilterForm& f) {
       f.Source.AddressKind = akIPRange;
       f.Source.V4First = V4("127.255.255.0");
       f.Source.V4Last = V4("128.0.0.1");
     },
     "", false, TFormControl::LocalHost},
    {"reversed IPv6 range",
     [](TFilterForm& f) {
       // IPv6 ranges use the same strict order, reported with the IPv6 wording.
       f.Protocol = fpIPv6Any;
       f.Source.AddressKind = akIPRange;
       f.Source.V6First = "fe80::2";
       f.Source.V6Last = "fe80::1";
     },
     "Please specify a correct IPv6 range", false, TFormControl::FirstAddress},
    {"IPv6 range without to",
     [](TFilterForm& f) {
       // The to end is missing, so the focus goes to LastAddress.
       f.Protocol = fpIPv6Any;
       f.Source.AddressKind = akIPRange;
       f.Source.V6First = "fe80::2";
     },
     "Please specify a to IPv6 address", false, TFormControl::LastAddress},
    {"empty single port", [](TFilterForm& f) { f.Source.PortKind = pkSingle; },
     "Please specify a source port number", false, TFormControl::PortSingle},
    {"single port 65536",
     [](TFilterForm& f) {
       // 65536 does not fit in 16 bits and gets the same message as an empty port.
       f.Source.PortKind = pkSingle;
       f.Source.PortSingle = "65536";
     },
     "Please specify a source port number", false, TFormControl::PortSingle},
    {"single port 0",
     [](TFilterForm& f) {
       // Port 0 is accepted; only text outside 0..65535 is refused.
       f.Source.PortKind = pkSingle;
       f.Source.PortSingle = "0";
     },
     "", false, TFormControl::LocalHost},
    {"port range 80-80",
     [](TFilterForm& f) {
       // As with addresses, a port range needs from strictly below to.
       f.Source.PortKind = pkRange;
       f.Source.PortFrom = f.Source.PortTo = "80";
     },
     "Please specify a correct port range", false, TFormControl::PortFrom},
    {"port range without from",
     [](TFilterForm& f) {
       // An empty from port is reported before the to port is looked at.
       f.Source.PortKind = pkRange;
       f.Source.PortTo = "80";
     },
     "Please specify a from port number", false, TFormControl::PortFrom},
    {"port range without to",
     [](TFilterForm& f) {
       // "x" does not parse, so the to port is the problem even though from is valid.
       f.Source.PortKind = pkRange;
       f.Source.PortFrom = "80";
       f.Source.PortTo = "x";
     },
     "Please specify a to port number", false, TFormControl::PortTo},
    {"empty source port list", [](TFilterForm& f) { f.Source.PortKind = pkList; },
     "Please specify at least one source port", false, TFormControl::PortAdd},
    // The order: the source port comes before the destination address.
    {"source port before destination address",
     [](TFilterForm& f) {
       f.Source.PortKind = pkList;
       f.Destination.AddressKind = akMac;
     },
     "Please specify at least one source port", false, TFormControl::PortAdd},
    {"bad destination MAC",
     [](TFilterForm& f) { f.Destination.AddressKind = akMac; },
     "Please specify a correct destination MAC address", true, TFormControl::MacText},
    {"empty destination IPv6",
     [](TFilterForm& f) {
       // The source now has a usable IPv6 address, so the first problem found is the empty
       // destination.
       f.Protocol = fpIPv6Udp;
       f.Source.V6First = "fe80::1";
       f.Destination.AddressKind = akSingleIP;
     },
     "Please specify a destination IPv6 address", true, TFormControl::FirstAddress},
    {"destination range message names no side",
     [](TFilterForm& f) {
       // The message matches the source case; only the Destination flag tells the two sides apart.
       f.Destination.AddressKind = akIPRange;
       f.Destination.V4First = f.Destination.V4Last = V4("10.0.0.1");
     },
     "Please specify a correct IPv4 range", true, TFormControl::FirstAddress},
    {"destination port", [](TFilterForm& f) { f.Destination.PortKind = pkSingle; },
     "Please specify a destination port number", true, TFormControl::PortSingle},
    {"empty destination port list", [](TFilterForm& f) { f.Destination.PortKind = pkList; },
     "Please specify at least one destination port", true, TFormControl::PortAdd},
};

// Each case is traced by name so a failure shows which change caused it.
TEST(FilterFormTest, ValidationReportsTheFirstProblemInOrder) {
  for (const ValidationCase& c : kValidation) {
    SCOPED_TRACE(c.Name);
    TFilterForm form = Passing();
    c.Change(form);
    const auto problem = ValidateFilterForm(form);
    // A case without a message expects the form to pass.
    if (*c.Message == '\0') {
      // gtest evaluates the streamed message only when the check fails, and then problem holds a
      // value, so the dereference only happens when there is something to show.
      EXPECT_FALSE(problem) << problem->Message;
      continue;
    }
    // ASSERT stops this case before the fields of a missing problem are read.
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->Message, c.Message);
    EXPECT_EQ(problem->Destination, c.Destination);
    EXPECT_EQ(problem->Control, c.Control);
  }
}

// Decimal text from 0 to 65535 is accepted, including leading zeros and a leading '+'. Empty text,
// a minus sign, a leading blank, stray letters and values too large are refused.
TEST(FilterFormTest, PortTexts) {
  const struct {
    const char* Text;
    int Port;  // -1: refused
  } cases[] = {{"0", 0}, {"80", 80}, {"65535", 65535}, {"65536", -1}, {"", -1},       {"-1", -1},
               {"8o", -1}, {" 80", -1}, {"080", 80},   {"+443", 443}, {"99999999999", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const auto port = ParsePortText(c.Text);
    // A refused text maps to -1 so both outcomes compare as one int.
    EXPECT_EQ(port ? *port : -1, c.Port);
  }
}

// ProtocolItemOfCode gives a code's position in kProtocolItemCodes, or -1 for a code not listed,
// such as 99. The loop checks every listed item maps back to its own position.
TEST(FilterFormTest, ProtocolItemsFollowTheDisplayOrder) {
  EXPECT_EQ(ProtocolItemOfCode(fpAny), 0);
  EXPECT_EQ(ProtocolItemOfCode(fpIPv4Any), 1);
  EXPECT_EQ(ProtocolItemOfCode(fpIPv4Gre), 7);
  EXPECT_EQ(ProtocolItemOfCode(fpIPv6Icmp), 13);
  EXPECT_EQ(ProtocolItemOfCode(fpArp), 16);
  EXPECT_EQ(ProtocolItemOfCode(99), -1);
  for (std::size_t item = 0; item < kProtocolItemCodes.size(); ++item)
    EXPECT_EQ(ProtocolItemOfCode(kProtocolItemCodes[item]), static_cast<int>(item));
}

// Source and destination use different address and port kinds, so one round trip covers a range, a
// group, a port range and a port list.
TEST(FilterFormTest, WritingAndLoadingAgainGivesTheSameForm) {
  TFilterForm form = Passing();
  form.Protocol = fpIPv6TcpUdp;
  form.VlanId = 4095;
  form.Source.AddressKind = akIPRange;
  form.Source.V6First = "fe80::1";
  form.Source.V6Last = "fe80::1:2";
  form.Source.PortKind = pkRange;
  form.Source.PortFrom = "1000";
  form.Source.PortTo = "2000";
  form.Source.MacText = "00155D01A2B3";
  form.Destination.AddressKind = akGroup;
  form.Destination.GroupIndex = 1;
  form.Destination.PortKind = pkList;
  form.Destination.PortList = {"80", "443"};
  form.Destination.MacText = "000000000000";
  form.Source.V4First = TIPAddr();  // an IPv6 protocol writes the IPv6 edits only
  // Only a form that passes validation is written.
  ASSERT_FALSE(ValidateFilterForm(form));

  TGroupList groups;
  TTrafficFilter filter;
  // WriteFilterForm must leave the filter's group list pointer unchanged.
  filter.Groups = &groups;
  WriteFilterForm(form, filter);
  EXPECT_EQ(filter.Groups, &groups);
  EXPECT_EQ(filter.Protocol, fpIPv6TcpUdp);
  EXPECT_EQ(filter.VlanId, 4095);
  EXPECT_EQ(filter.Source.Address1, V6("fe80::1"));
  EXPECT_EQ(filter.Source.Address2, V6("fe80::1:2"));
  // A port range is written as its two ends, 1000 and 2000.
  EXPECT_EQ(filter.Source.Ports, (std::vector<std::uint16_t>{1000, 2000}));
  // The MAC text is written even though the address kind is a range, and it prints back in upper
  // case.
  EXPECT_EQ(HWAddrToText(filter.Source.Mac), "00155D01A2B3");
  EXPECT_EQ(filter.Destination.GroupId, 1);
  EXPECT_EQ(filter.Destination.Ports, (std::vector<std::uint16_t>{80, 443}));

  // The second argument bounds the group position: with 2, position 1 is kept.
  const TFilterForm again = LoadFilterForm(filter, 2);
  // The whole source side, including the cleared IPv4 edit, must come back unchanged.
  EXPECT_EQ(again.Source, form.Source);
  // The destination's addresses were written as the all-zero IPv6 address, which loads as "::".
  EXPECT_EQ(again.Destination.V6First, "::");
  EXPECT_EQ(again.Destination.GroupIndex, 1);
  EXPECT_EQ(again.Destination.PortList, form.Destination.PortList);
  // A group position beyond the names the lists hold selects none.
  EXPECT_EQ(LoadFilterForm(filter, 1).Destination.GroupIndex, -1);
}

// Under fpAny nothing is checked, and writing keeps each address and port kind but clears the IP
// addresses. Port text is written where it parses: the empty single port writes nothing, and the
// range writes only its from port, 9.
TEST(FilterFormTest, AnyWritesTheKindsAndClearsTheAddresses) {
  TFilterForm form;
  form.Protocol = fpAny;
  form.Source.AddressKind = akIPRange;
  form.Source.V4First = V4("10.0.0.10");
  form.Source.V4Last = V4("10.0.0.1");
  form.Source.PortKind = pkSingle;  // left empty: nothing to write
  form.Destination.AddressKind = akMac;
  form.Destination.MacText = "00155D01A2B3";
  form.Destination.PortKind = pkRange;
  form.Destination.PortFrom = "9";
  form.Destination.PortTo = "";
  ASSERT_FALSE(ValidateFilterForm(form));

  TTrafficFilter filter;
  // Ports already in the filter must be replaced, not kept.
  filter.Source.Ports = {7, 8, 9};
  WriteFilterForm(form, filter);
  EXPECT_EQ(filter.Source.AddressKind, akIPRange);
  EXPECT_EQ(filter.Source.Address1, TIPAddr());
  EXPECT_EQ(filter.Source.Address2, TIPAddr());
  EXPECT_EQ(filter.Source.PortKind, pkSingle);
  EXPECT_TRUE(filter.Source.Ports.empty());
  EXPECT_EQ(filter.Destination.AddressKind, akMac);
  EXPECT_EQ(HWAddrToText(filter.Destination.Mac), "00155D01A2B3");
  EXPECT_EQ(filter.Destination.PortKind, pkRange);
  EXPECT_EQ(filter.Destination.Ports, (std::vector<std::uint16_t>{9}));
}

// Address1 is IPv6 and Address2 is IPv4, so loading fills V6First and V4Last and leaves the other
// two edits empty.
TEST(FilterFormTest, LoadingPutsEachAddressInTheEditOfItsFamily) {
  TTrafficFilter filter;
  filter.Protocol = fpIPv4Tcp;
  filter.Source.AddressKind = akSingleIP;
  filter.Source.Address1 = V6("fe80::1");
  filter.Source.Address2 = V4("10.0.0.2");
  filter.Source.PortKind = pkSingle;
  filter.Source.Ports = {8080};
  const TFilterForm form = LoadFilterForm(filter, 0);
  EXPECT_EQ(form.Source.V4First, TIPAddr());
  EXPECT_EQ(form.Source.V6First, "fe80::1");
  EXPECT_EQ(form.Source.V4Last, V4("10.0.0.2"));
  EXPECT_EQ(form.Source.V6Last, "");
  // A single stored port loads as its decimal text.
  EXPECT_EQ(form.Source.PortSingle, "8080");
  const auto problem = ValidateFilterForm(form);
  ASSERT_TRUE(problem);
  // Because the IPv4 first edit stays empty, a form loaded this way fails validation under the
  // IPv4 protocol.
  EXPECT_EQ(problem->Message, "Please specify a source IPv4 address");
}

// Scope 7, protocol 99 and kinds 9 and 5 match no control; loading and writing again must carry
// them through unchanged.
TEST(FilterFormTest, CodesNoControlShowsSurviveTheRound) {
  TTrafficFilter filter;
  filter.Scope = 7;
  filter.Protocol = 99;
  filter.Source.AddressKind = 9;
  filter.Source.PortKind = 5;
  TTrafficFilter written;
  WriteFilterForm(LoadFilterForm(filter, 0), written);
  EXPECT_EQ(written.Scope, 7);
  EXPECT_EQ(written.Protocol, 99);
  EXPECT_EQ(written.Source.AddressKind, 9);
  EXPECT_EQ(written.Source.PortKind, 5);
}

TGroupList ThreeGroups() {
  TGroupList groups;
  for (const char* name : {"A", "B", "C"}) groups.Addresses(groups.Add(name)).Add(V4("10.77.0.1"));
  return groups;
}

// Source and Destination are the positions the filter uses, -1 for none. Deleting a used position
// is refused and leaves the list unchanged. A position outside the list, such as 5, protects
// nothing.
TEST(GroupsEditorTest, DeleteIsRefusedForThePositionsTheFilterUses) {
  const struct {
    int Source, Destination, Deleted;
    bool Refused;
  } cases[] = {{2, -1, 2, true}, {2, -1, 0, false}, {-1, 1, 1, true}, {1, 1, 1, true}, {-1, -1, 0, false},
               {5, -1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Source << "/" << c.Destination << " delete " << c.Deleted);
    TGroupsEditor editor(ThreeGroups(), c.Source, c.Destination);
    const auto refused = editor.DeleteGroup(c.Deleted);
    EXPECT_EQ(refused.has_value(), c.Refused);
    if (c.Refused) {
      EXPECT_EQ(*refused, "This group is being used in the filter and cannot be deleted");
      // A refusal must leave every group and address unchanged.
      EXPECT_EQ(editor.Groups(), ThreeGroups());
    } else {
      // A successful delete leaves two of the three groups.
      EXPECT_EQ(editor.Groups().Count(), 2);
    }
  }
}

TEST(GroupsEditorTest, PositionsFollowTheirGroups) {
  // A, B, C, D; the filter uses B (1) and D (3). A and C are deleted, "E" is added.
  TGroupList groups = ThreeGroups();
  groups.Add("D");
  // The editor is told the filter uses positions 1 (B) and 3 (D).
  TGroupsEditor editor(groups, 1, 3);
  // Deleting A is allowed, so no refusal message comes back.
  EXPECT_FALSE(editor.DeleteGroup(0));
  EXPECT_TRUE(editor.DeleteGroup(0));   // B, moved down to 0, is still the filter's
  EXPECT_FALSE(editor.DeleteGroup(1));  // C, now at 1
  EXPECT_TRUE(editor.DeleteGroup(1));   // D, moved down to 1
  // The new group is appended at position 2.
  EXPECT_EQ(editor.AddGroup("E"), 2);
  EXPECT_EQ(editor.Groups().Count(), 3);
  const struct {
    std::int32_t Original, Now;
  } cases[] = {{0, -1}, {1, 0}, {2, -1}, {3, 1}, {4, -1}, {-1, -1}, {99, -1}};
  // RenumberedGroupId maps a position from the list the editor was given to the current one: B (1)
  // is now 0 and D (3) is now 1. Deleted groups, positions never in that list and the newly added
  // E (original 4) all map to -1.
  for (const auto& c : cases) EXPECT_EQ(editor.RenumberedGroupId(c.Original), c.Now) << c.Original;
  EXPECT_EQ(editor.Groups().Name(editor.RenumberedGroupId(1)), "B");
  EXPECT_EQ(editor.Groups().Name(editor.RenumberedGroupId(3)), "D");
}

// An empty name is refused by both AddGroup (-1) and RenameGroup (false) and changes nothing.
// Later edits go to the editor's copy only, so the live list still equals a fresh ThreeGroups().
TEST(GroupsEditorTest, EmptyNamesChangeNothingAndTheCopyIsTheDialogsOwn) {
  const TGroupList live = ThreeGroups();
  TGroupsEditor editor(live, -1, -1);
  EXPECT_EQ(editor.AddGroup(""), -1);
  EXPECT_FALSE(editor.RenameGroup(0, ""));
  EXPECT_EQ(editor.Groups().Name(0), "A");
  EXPECT_EQ(editor.AddGroup("A"), 3);  // names need not be unique
  EXPECT_TRUE(editor.RenameGroup(1, "Servers"));
  // AddAddress appends, so the IPv6 address goes after the existing IPv4 one.
  editor.AddAddress(1, V6("fe80::1"));
  // ReplaceAddress(1, 0, ...) overwrites the first address of group 1 and keeps its position.
  editor.ReplaceAddress(1, 0, V4("10.77.0.2"));
  editor.DeleteAddress(0, 0);
  editor.DeleteAddress(0, 5);  // nothing there
  EXPECT_EQ(editor.Groups().Name(1), "Servers");
  ASSERT_EQ(editor.Groups().Addresses(1).Count(), 2u);
  EXPECT_EQ(editor.Groups().Addresses(1)[0], V4("10.77.0.2"));
  EXPECT_EQ(editor.Groups().Addresses(1)[1], V6("fe80::1"));
  EXPECT_TRUE(editor.Groups().Addresses(0).Empty());
  EXPECT_EQ(live, ThreeGroups());
}

// The caption follows the family of the address passed in; a default TIPAddr gives the IPv4
// caption. CheckEditedAddress returns the message for true and nothing for false.
TEST(GroupsEditorTest, AddressDialogCaptionAndCheck) {
  EXPECT_EQ(IPEditorCaption(TIPAddr()), "Add an IPv4 address");
  EXPECT_EQ(IPEditorCaption(V6("fe80::1")), "Add an IPv6 address");
  EXPECT_EQ(CheckEditedAddress(true), "Incorrect address");
  EXPECT_FALSE(CheckEditedAddress(false));
}

}  // namespace
}  // namespace selection
