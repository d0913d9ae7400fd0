#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "selection/IPUtil.h"
#include "selection/TrafficFilter.h"

namespace selection {

// The filter editor's protocol list in display order, as the protocol codes the items stand for.
inline constexpr std::array<std::uint8_t, 17> kProtocolItemCodes = {
    fpAny,      fpIPv4Any,    fpIPv4Tcp,  fpIPv4Udp,  fpIPv4TcpUdp, fpIPv4AhEsp, fpIPv4Icmp, fpIPv4Gre, fpIPv6Any,
    fpIPv6Tcp,  fpIPv6Udp,    fpIPv6TcpUdp, fpIPv6AhEsp, fpIPv6Icmp, fpIPv6Gre, fpPppoe, fpArp};
// The list position of a protocol code; -1 for a code no item stands for (a profile may hold one).
int ProtocolItemOfCode(std::uint8_t code) noexcept;

// The address radio buttons top to bottom, as the address kinds they stand for.
inline constexpr std::array<std::uint8_t, 6> kAddressButtonKinds = {akLocalHost, akMac,   akSingleIP,
                                                                      akIPRange,   akAnyIP, akGroup};

// What one endpoint's controls hold, as the widgets hold it: the IPv4 edits as addresses (0.0.0.0
// when empty), the IPv6 edits and the port fields as typed text.
struct TEndpointForm {
  std::uint8_t AddressKind = akLocalHost;
  std::string MacText;
  TIPAddr V4First;  // the "Single IP address" row, also the first address of a range
  TIPAddr V4Last;   // the "Whole IP range" row
  std::string V6First;
  std::string V6Last;
  int GroupIndex = -1;  // the chosen position in the group list, -1 for none
  std::uint8_t PortKind = pkAny;
  std::string PortSingle;
  std::string PortFrom;
  std::string PortTo;
  std::vector<std::string> PortList;

  friend bool operator==(const TEndpointForm&, const TEndpointForm&) = default;
};

// Every control of the filter editor. Kinds and codes are kept as numbers, so a value read from a
// profile that no control can show survives a round through the dialog unchanged.
struct TFilterForm {
  std::uint8_t Scope = fsEverything;
  std::uint8_t Protocol = fpAny;
  int VlanId = 0;
  TEndpointForm Source;
  TEndpointForm Destination;

  friend bool operator==(const TFilterForm&, const TFilterForm&) = default;
};

// The control a validation failure points at, on the endpoint's page.
enum class TFormControl {
  LocalHost,     // the "Local host" radio button
  MacText,       // the hardware-address edit
  GroupList,     // the group list
  FirstAddress,  // the single-row edit of the protocol's family
  LastAddress,   // the range-row edit of the protocol's family
  PortSingle,
  PortFrom,
  PortTo,
  PortAdd,  // the "Add" button beside an empty port list
};

struct TFormProblem {
  std::string Message;
  bool Destination = false;  // which page: "Source" or "Destination"
  TFormControl Control = TFormControl::LocalHost;
};

// A port as the dialog accepts it: a decimal integer from 0 to 65535.
std::optional<std::uint16_t> ParsePortText(std::string_view text);

// The first problem in the dialog's order, or none when OK may write the filter.
std::optional<TFormProblem> ValidateFilterForm(const TFilterForm& form);

// The controls as the dialog fills them from a filter. `groupCount` is how many names the group
// lists hold: a position beyond them selects no group.
TFilterForm LoadFilterForm(const TTrafficFilter& filter, int groupCount);

// Replaces every field of `filter` but `Groups` from the controls, as OK does after validation.
// Port texts that are not numbers, which only a protocol without ports leaves unchecked, are left
// out of `Ports`; the kind is written all the same.
void WriteFilterForm(const TFilterForm& form, TTrafficFilter& filter);

}  // namespace selection
