/*
 * Converts between a TTrafficFilter and the filter editor's control values, and checks those
 * controls. LoadFilterForm fills the endpoints from the filter. ValidateFilterForm reports the
 * first problem and the control it belongs to. WriteFilterForm resets the filter and writes every
 * control back. Addresses are read and written by the protocol's family, and port texts are parsed
 * each time they are needed.
 */
#include "selection/FilterForm.h"

#include <charconv>

namespace selection {

namespace {

bool IsIPProtocol(std::uint8_t code) { return IsIPv4Protocol(code) || IsIPv6Protocol(code); }

std::optional<TFormProblem> Problem(std::string message, bool destination, TFormControl control) {
  return TFormProblem{std::move(message), destination, control};
}

// Text that does not parse counts as empty, as does the all-zero address, so such text gets the
// "specify" message rather than a range error.
bool V6Empty(const std::string& text) {
  TIn6_addr address{};
  return text.empty() || !TextToIn6Addr(text, address) || address.IsZero();
}

TIPAddr V6Addr(const std::string& text) {
  TIn6_addr address{};
  TextToIn6Addr(text, address);  // a bad text keeps the words read before it, as the edit does
  return TIPAddr::Create(address);
}

// Only called for IP protocols, so a protocol that is not IPv4 is taken as IPv6. Local host and
// any-IP need no text and pass.
std::optional<TFormProblem> CheckAddress(const TEndpointForm& end, std::uint8_t protocol, bool destination) {
  const std::string side = destination ? "destination" : "source";
  const bool v4 = IsIPv4Protocol(protocol);
  const std::string family = v4 ? "IPv4" : "IPv6";
  switch (end.AddressKind) {
    case akMac: {
      THWAddr mac;
      if (!TextToHWAddr(end.MacText, mac))
        return Problem("Please specify a correct " + side + " MAC address", destination, TFormControl::MacText);
      break;
    }
    case akGroup:
      if (end.GroupIndex < 0)
        return Problem("Please choose a group. See Tools - Groups to define a group.", destination,
                       TFormControl::GroupList);
      break;
    case akSingleIP:
      if (v4 ? end.V4First.V4Addr == 0 : V6Empty(end.V6First))
        return Problem("Please specify a " + side + " " + family + " address", destination,
                       TFormControl::FirstAddress);
      break;
    case akIPRange: {
      if (v4 ? end.V4First.V4Addr == 0 : V6Empty(end.V6First))
        return Problem("Please specify a from " + family + " address", destination, TFormControl::FirstAddress);
      if (v4 ? end.V4Last.V4Addr == 0 : V6Empty(end.V6Last))
        return Problem("Please specify a to " + family + " address", destination, TFormControl::LastAddress);
      const TIPAddr first = v4 ? end.V4First : V6Addr(end.V6First);
      const TIPAddr last = v4 ? end.V4Last : V6Addr(end.V6Last);
      if (!(first < last))
        return Problem("Please specify a correct " + family + " range", destination, TFormControl::FirstAddress);
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

std::optional<TFormProblem> CheckPorts(const TEndpointForm& end, bool destination) {
  const std::string side = destination ? "destination" : "source";
  switch (end.PortKind) {
    case pkSingle:
      if (!ParsePortText(end.PortSingle))
        return Problem("Please specify a " + side + " port number", destination, TFormControl::PortSingle);
      break;
    case pkRange: {
      const auto from = ParsePortText(end.PortFrom);
      if (!from) return Problem("Please specify a from port number", destination, TFormControl::PortFrom);
      const auto to = ParsePortText(end.PortTo);
      if (!to) return Problem("Please specify a to port number", destination, TFormControl::PortTo);
      // Equal ends are refused too: 80 to 80 fails.
      if (*from >= *to) return Problem("Please specify a correct port range", destination, TFormControl::PortFrom);
      break;
    }
    case pkList:
      // List entries are not parsed here, only counted.
      if (end.PortList.empty())
        return Problem("Please specify at least one " + side + " port", destination, TFormControl::PortAdd);
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Each address goes to an edit by its own family, not by the protocol. A range holding one port
// leaves PortTo empty, which validation then reports.
TEndpointForm LoadEndpoint(const TFilterEndpoint& end, int groupCount) {
  TEndpointForm form;
  form.AddressKind = end.AddressKind;
  // Each address goes to the edit of its own family; the other family's edit stays empty.
  if (end.Address1.IsIPv4())
    form.V4First = end.Address1;
  else
    form.V6First = In6AddrToText(end.Address1.V6Addr);
  if (end.Address2.IsIPv4())
    form.V4Last = end.Address2;
  else
    form.V6Last = In6AddrToText(end.Address2.V6Addr);
  form.MacText = HWAddrToText(end.Mac);
  // A group id outside the lists' range selects nothing (-1).
  form.GroupIndex = end.GroupId >= 0 && end.GroupId < groupCount ? end.GroupId : -1;
  form.PortKind = end.PortKind;
  const auto port = [&](std::size_t i) { return i < end.Ports.size() ? std::to_string(end.Ports[i]) : std::string(); };
  switch (end.PortKind) {
    case pkSingle:
      form.PortSingle = port(0);
      break;
    case pkRange:
      form.PortFrom = port(0);
      form.PortTo = port(1);
      break;
    case pkList:
      for (std::uint16_t p : end.Ports) form.PortList.push_back(std::to_string(p));
      break;
    default:
      break;
  }
  return form;
}

// The protocol decides which edits are read. A non-IP protocol clears both addresses. GroupIndex
// is copied as is, so -1 stays -1.
void WriteEndpoint(const TEndpointForm& form, std::uint8_t protocol, TFilterEndpoint& end) {
  end.AddressKind = form.AddressKind;
  if (IsIPv4Protocol(protocol)) {
    end.Address1 = form.V4First;
    end.Address2 = form.V4Last;
  } else if (IsIPv6Protocol(protocol)) {
    end.Address1 = V6Addr(form.V6First);
    end.Address2 = V6Addr(form.V6Last);
  } else {
    end.Address1.Clear();
    end.Address2.Clear();
  }
  end.Mac = THWAddr::Create(form.MacText);
  end.GroupId = form.GroupIndex;
  end.Ports.clear();
  end.PortKind = form.PortKind;
  const auto add = [&](const std::string& text) {
    // Texts that do not parse are dropped, so a range with a bad "to" text writes one port.
    if (const auto port = ParsePortText(text)) end.Ports.push_back(*port);
  };
  switch (form.PortKind) {
    case pkSingle:
      add(form.PortSingle);
      break;
    case pkRange:
      add(form.PortFrom);
      add(form.PortTo);
      break;
    case pkList:
      for (const std::string& text : form.PortList) add(text);
      break;
    default:
      break;
  }
}

}  // namespace

// Linear search, and the first matching position wins.
int ProtocolItemOfCode(std::uint8_t code) noexcept {
  for (std::size_t i = 0; i < kProtocolItemCodes.size(); ++i)
    if (kProtocolItemCodes[i] == code) return static_cast<int>(i);
  return -1;
}

// One leading '+' is allowed. The first-digit check rejects "-", spaces and empty text, and the
// whole rest must be consumed: "+8080" gives 8080, "007" gives 7, while "80x" and "65536" fail.
std::optional<std::uint16_t> ParsePortText(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The order is both endpoints local host, then source address, source ports, destination address,
// destination ports. Non-IP protocols skip the address checks, and protocols without ports skip
// the port checks.
std::optional<TFormProblem> ValidateFilterForm(const TFilterForm& form) {
  const bool ip = IsIPProtocol(form.Protocol);
  const bool ports = IsPortProtocol(form.Protocol);
  if (ip && form.Source.AddressKind == akLocalHost && form.Destination.AddressKind == akLocalHost)
    return Problem("Please select another source or destination IP address", false, TFormControl::LocalHost);
  if (ip)
    if (auto problem = CheckAddress(form.Source, form.Protocol, false)) return problem;
  if (ports)
    if (auto problem = CheckPorts(form.Source, false)) return problem;
  if (ip)
    if (auto problem = CheckAddress(form.Destination, form.Protocol, true)) return problem;
  if (ports)
    if (auto problem = CheckPorts(form.Destination, true)) return problem;
  return std::nullopt;
}

TFilterForm LoadFilterForm(const TTrafficFilter& filter, int groupCount) {
  TFilterForm form;
  form.Scope = filter.Scope;
  form.Protocol = filter.Protocol;
  form.VlanId = filter.VlanId;
  form.Source = LoadEndpoint(filter.Source, groupCount);
  form.Destination = LoadEndpoint(filter.Destination, groupCount);
  return form;
}

void WriteFilterForm(const TFilterForm& form, TTrafficFilter& filter) {
  // The reset comes first, so fields not set below keep their reset values. The VLAN cast keeps
  // the low 16 bits: 70000 becomes 4464.
  ResetFilter(filter);
  filter.Scope = form.Scope;
  filter.Protocol = form.Protocol;
  filter.VlanId = static_cast<std::uint16_t>(form.VlanId);
  WriteEndpoint(form.Source, form.Protocol, filter.Source);
  WriteEndpoint(form.Destination, form.Protocol, filter.Destination);
}

}  // namespace selection
