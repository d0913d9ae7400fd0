// Arbitrary frame bytes and lengths against filters and port lists built from the input. The frame
// is copied into an allocation of exactly its length, so any read past the end is reported.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "selection/PortBlocking.h"
#include "selection/TrafficFilter.h"

namespace {

constexpr std::size_t kSettings = 24;

void SetEndpoint(selection::TFilterEndpoint& e, const std::uint8_t* s, int groups) {
  e.AddressKind = s[0] % 7;  // 6 stands for a kind a hand-edited profile may carry
  e.PortKind = s[1] % 5;
  const bool v6 = s[2] & 1;
  if (v6) {
    selection::TIn6_addr lo{}, hi{};
    std::memset(lo.Bytes, s[3], 16);
    std::memset(hi.Bytes, s[4], 16);
    e.Address1 = selection::TIPAddr::Create(lo);
    e.Address2 = selection::TIPAddr::Create(hi);
  } else {
    std::uint32_t lo, hi;
    std::memset(&lo, s[3], 4);
    std::memset(&hi, s[4], 4);
    e.Address1 = selection::TIPAddr::Create(lo);
    e.Address2 = selection::TIPAddr::Create(hi);
  }
  e.GroupId = static_cast<std::int8_t>(s[5]) % (groups + 2);
  e.Ports.assign(s[6] % 4, 0);
  for (std::size_t i = 0; i < e.Ports.size(); ++i) e.Ports[i] = static_cast<std::uint16_t>(s[7] * (i + 1) * 257);
  e.Mac.FValue.fill(s[8]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSettings) return 0;
  static selection::TLocalAddresses local;
  static selection::TGroupList groups = [] {
    selection::TGroupList g;
    g.Add("a");
    g.Addresses(0).Add(selection::TIPAddr::Create(0x0100000Au));
    return g;
  }();

  selection::TTrafficFilter filter;
  selection::ResetFilter(filter);
  filter.Groups = &groups;
  filter.Scope = data[0] % 3;
  filter.Protocol = data[1] % 19;
  filter.VlanId = static_cast<std::uint16_t>((data[2] & 1) ? data[3] : 0);
  SetEndpoint(filter.Source, data + 4, groups.Count());
  SetEndpoint(filter.Destination, data + 13, groups.Count());

  const std::size_t length = size - kSettings;
  auto frame = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
  std::memcpy(frame.get(), data + kSettings, length);

  const bool forward = filter.MatchFrame({frame.get(), length}, false, local);
  const bool both = filter.MatchFrame({frame.get(), length}, true, local);
  if (forward && !both) __builtin_trap();  // the reverse test only ever adds matches

  static selection::TPortBlocking blocking = [] {
    selection::TPortBlocking b;
    b.Enabled = true;
    b.SetPortListText("0-1023, u1024-2048, t3000-65535");
    return b;
  }();
  // A blocked frame must at least hold an Ethernet header, an IPv4 header and the port fields.
  if (blocking.IsBlocked(frame.get(), length) && length < 14 + 4) __builtin_trap();
  return 0;
}
