#include "selection/PortBlocking.h"

#include <charconv>
#include <string>

#include "platform/SystemError.h"
#include "selection/FrameHeaders.h"

namespace selection {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// A port as typed: an optional "+" and decimal digits, nothing else (no blanks). The value must fit
// a 32-bit integer to be an integer at all, and 0..65535 to be a port.
std::uint16_t ParsePort(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size())
    throw platform::Error("'" + std::string(text) + "' is not a valid integer value");
  if (value > 65535) throw platform::Error(std::to_string(value) + " is out of range");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

void TPortBlocking::SetPortListText(std::string_view text) {
  PortList.clear();
  if (Trim(text).empty()) return;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));

    TPortProtoSet set = kPortSetTcp | kPortSetUdp;
    if (!item.empty() && (item.front() == 't' || item.front() == 'T')) {
      set = kPortSetTcp;
      item.remove_prefix(1);
    } else if (!item.empty() && (item.front() == 'u' || item.front() == 'U')) {
      set = kPortSetUdp;
      item.remove_prefix(1);
    }

    std::uint32_t first, last;
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      first = last = ParsePort(item);
    } else {
      first = ParsePort(item.substr(0, dash));
      last = ParsePort(item.substr(dash + 1));
      if (last < first) throw platform::Error("in ranges from must be less than to");
    }
    for (std::uint32_t port = first; port <= last; ++port) PortList[static_cast<std::uint16_t>(port)] |= set;

    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

bool TPortBlocking::IsBlocked(const std::uint8_t* frame, std::size_t length) const noexcept {
  if (!Enabled || PortList.empty()) return false;
  const TFrameHeaders h = ParseFrameHeaders(frame, length);
  if (!(h.IsIPv4() || h.IsIPv6()) || !h.HasIpProtocol || !h.HasPorts) return false;

  TPortProtoSet wanted;
  if (h.IpProtocol == kIpProtoTcp)
    wanted = kPortSetTcp;
  else if (h.IpProtocol == kIpProtoUdp)
    wanted = kPortSetUdp;
  else
    return false;

  // The source port's entry decides when there is one, even if it names the other protocol only.
  auto entry = PortList.find(ReadBE16(frame + h.TransportStart));
  if (entry == PortList.end()) {
    entry = PortList.find(ReadBE16(frame + h.TransportStart + 2));
    if (entry == PortList.end()) return false;
  }
  return (entry->second & wanted) != 0;
}

}  // namespace selection
