/*
 * Turns the driver's list of TCP/IP-bound adapters into the entries offered for selection, and
 * picks the default among them. BuildAdapterItems skips WAN adapters and any adapter whose
 * link-state query reports media disconnected. Each remaining adapter keeps its 1-based position
 * in the driver list beside its connection name. SelectDefaultAdapter takes the first interface in
 * the netlink-based config list that has a nonzero hardware address and a default gateway, then
 * returns the index of the item whose listed MAC matches that interface.
 */
#include "netinfo/Adapters.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "netinfo/ConnectionName.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

// The offset where the request's variable data begins; the buffer below holds this header followed
// by the link-state record.
constexpr std::size_t kDataAt = offsetof(driverapi::AdapterOidRequest, Data);

bool IsWanAdapter(driverapi::DriverApi& driver, std::string_view device) {
  return driver.IsNdiswanIp(device) || driver.IsNdiswanIpv6(device) || driver.IsNdiswanBh(device);
}

bool ReportsDisconnected(driverapi::DriverApi& driver, driverapi::AdapterHandle adapter) {
  std::array<std::uint8_t, kDataAt + driverapi::kLinkStateSize> buffer{};
  driverapi::AdapterOidRequest header{};
  header.Adapter = adapter;
  header.Oid = driverapi::OID_GEN_LINK_STATE;
  header.Length = driverapi::kLinkStateSize;
  std::memcpy(buffer.data(), &header, kDataAt);
  // The record's type, revision and size bytes go at the start of the data area before the request
  // is sent.
  buffer[kDataAt] = driverapi::kLinkStateType;
  buffer[kDataAt + 1] = driverapi::kLinkStateRevision;
  buffer[kDataAt + 2] = static_cast<std::uint8_t>(driverapi::kLinkStateSize);
  // The record is packed: any address will do for it.
  if (!driver.TsrdrvRequest(*reinterpret_cast<driverapi::AdapterOidRequest*>(buffer.data()), false)) return false;
  std::uint32_t state = 0;
  // The connect state is assembled little-endian from four bytes at kLinkStateConnectOffset: bytes
  // 02 00 00 00 give 2.
  for (std::size_t i = 0; i < 4; ++i) state |= std::uint32_t{buffer[kDataAt + driverapi::kLinkStateConnectOffset + i]} << (8 * i);
  return state == driverapi::kMediaDisconnected;
}

bool IsZero(const selection::THWAddr& address) {
  return std::all_of(address.FValue.begin(), address.FValue.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list,
                                           const std::vector<platform::LinkInfo>& links) {
  // A driver list that is empty or cannot be read raises an error instead of yielding an empty
  // result.
  if (!driver.GetTcpipBoundAdaptersInfo(list) || list.Count == 0) throw platform::Error(std::string(kNoInterfacesText));
  std::vector<AdapterItem> items;
  const std::size_t count = driverapi::ListedCount(list);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view device = driverapi::DeviceName(list, i);
    if (IsWanAdapter(driver, device)) continue;
    if (ReportsDisconnected(driver, list.Handles[i])) continue;
    // The position is i + 1, so the first listed adapter is 1; SelectDefaultAdapter subtracts one
    // to index list.Mac.
    items.push_back({GetConnectionName(device, links), static_cast<int>(i) + 1});
  }
  return items;
}

std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list) {
  // Without the interfaces, names fall back to the device names.
  return BuildAdapterItems(driver, list, ListLinksOrNone());
}

int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list,
                         const TAdapterConfigList& config) {
  const auto chosen = std::find_if(config.begin(), config.end(), [](const TAdapterConfigItem& item) {
    return !IsZero(item.HWAddr()) && !item.GatewayList().Empty();
  });
  // The result is an index into items, not a position; when no interface qualifies or no item
  // matches, the first item, index 0, is the default.
  if (chosen == config.end()) return 0;
  const std::size_t count = driverapi::ListedCount(list);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const int position = items[k].Position;
    // Positions outside the listed range are skipped rather than used to read past list.Mac.
    if (position < 1 || static_cast<std::size_t>(position) > count) continue;
    if (std::memcmp(list.Mac[position - 1], chosen->HWAddr().FValue.data(), chosen->HWAddr().FValue.size()) == 0) {
      return static_cast<int>(k);
    }
  }
  return 0;
}

int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list) {
  // This reads the current namespace; one that cannot be read gives an empty config and therefore
  // index 0.
  const TAdapterConfigList config;
  return SelectDefaultAdapter(items, list, config);
}

}  // namespace netinfo
