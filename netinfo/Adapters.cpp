#include "netinfo/Adapters.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "netinfo/ConnectionName.h"
#include "platform/SystemError.h"

namespace netinfo {
namespace {

// NDIS_LINK_STATE: an object header (type, revision, size) and the media connect state at offset 4.
constexpr std::size_t kLinkStateSize = 40;
constexpr std::uint8_t kLinkStateType = 0x80;
constexpr std::uint8_t kLinkStateRevision = 1;
constexpr std::size_t kConnectStateOffset = 4;
constexpr std::uint32_t kMediaDisconnected = 2;
constexpr std::size_t kDataAt = offsetof(driverapi::AdapterOidRequest, Data);

std::string_view DeviceName(const driverapi::AdapterList& list, std::size_t i) {
  return {list.Names[i], ::strnlen(list.Names[i], driverapi::kAdapterNameSize)};
}

std::size_t ListedCount(const driverapi::AdapterList& list) {
  const std::uint32_t count = list.Count;  // a copy: std::min would bind to the packed field
  return std::min<std::size_t>(count, driverapi::kMaxAdapters);
}

bool IsWanAdapter(driverapi::DriverApi& driver, std::string_view device) {
  return driver.IsNdiswanIp(device) || driver.IsNdiswanIpv6(device) || driver.IsNdiswanBh(device);
}

bool ReportsDisconnected(driverapi::DriverApi& driver, driverapi::AdapterHandle adapter) {
  std::array<std::uint8_t, kDataAt + kLinkStateSize> buffer{};
  driverapi::AdapterOidRequest header{};
  header.Adapter = adapter;
  header.Oid = driverapi::OID_GEN_LINK_STATE;
  header.Length = kLinkStateSize;
  std::memcpy(buffer.data(), &header, kDataAt);
  buffer[kDataAt] = kLinkStateType;
  buffer[kDataAt + 1] = kLinkStateRevision;
  buffer[kDataAt + 2] = static_cast<std::uint8_t>(kLinkStateSize);
  // The record is packed: any address will do for it.
  if (!driver.TsrdrvRequest(*reinterpret_cast<driverapi::AdapterOidRequest*>(buffer.data()), false)) return false;
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < 4; ++i) state |= std::uint32_t{buffer[kDataAt + kConnectStateOffset + i]} << (8 * i);
  return state == kMediaDisconnected;
}

bool IsZero(const selection::THWAddr& address) {
  return std::all_of(address.FValue.begin(), address.FValue.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list,
                                           const std::vector<platform::LinkInfo>& links) {
  if (!driver.GetTcpipBoundAdaptersInfo(list) || list.Count == 0) throw platform::Error(std::string(kNoInterfacesText));
  std::vector<AdapterItem> items;
  const std::size_t count = ListedCount(list);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view device = DeviceName(list, i);
    if (IsWanAdapter(driver, device)) continue;
    if (ReportsDisconnected(driver, list.Handles[i])) continue;
    items.push_back({GetConnectionName(device, links), static_cast<int>(i) + 1});
  }
  return items;
}

std::vector<AdapterItem> BuildAdapterItems(driverapi::DriverApi& driver, driverapi::AdapterList& list) {
  std::vector<platform::LinkInfo> links;
  try {
    platform::NetlinkSocket netlink;
    links = platform::ListLinks(netlink);
  } catch (const platform::Error&) {
    // Names then fall back to the device names.
  }
  return BuildAdapterItems(driver, list, links);
}

int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list,
                         const TAdapterConfigList& config) {
  const auto chosen = std::find_if(config.begin(), config.end(), [](const TAdapterConfigItem& item) {
    return !IsZero(item.HWAddr()) && !item.GatewayList().Empty();
  });
  if (chosen == config.end()) return 0;
  const std::size_t count = ListedCount(list);
  for (std::size_t k = 0; k < items.size(); ++k) {
    const int position = items[k].Position;
    if (position < 1 || static_cast<std::size_t>(position) > count) continue;
    if (std::memcmp(list.Mac[position - 1], chosen->HWAddr().FValue.data(), chosen->HWAddr().FValue.size()) == 0) {
      return static_cast<int>(k);
    }
  }
  return 0;
}

int SelectDefaultAdapter(const std::vector<AdapterItem>& items, const driverapi::AdapterList& list) {
  const TAdapterConfigList config;
  return SelectDefaultAdapter(items, list, config);
}

}  // namespace netinfo
