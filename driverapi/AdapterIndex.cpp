#include <algorithm>
#include <cstring>

#include "driverapi/DriverApi.h"

namespace driverapi {

int FindAdapterIndex(const AdapterList& list, std::string_view name) {
  // The same comparison as a bounded strncmp: a zero byte ends either name, and a stored name that
  // fills its 256 bytes has no terminator.
  name = name.substr(0, std::min(name.find('\0'), kAdapterNameSize));
  const std::size_t count = ListedCount(list);
  for (std::size_t i = 0; i < count; ++i) {
    if (DeviceName(list, i) == name) return static_cast<int>(i) + 1;
  }
  return -1;
}

std::size_t ListedCount(const AdapterList& list) {
  const std::uint32_t listed = list.Count;  // a copy: std::min would bind to the packed field
  return std::min<std::size_t>(listed, kMaxAdapters);
}

std::string_view DeviceName(const AdapterList& list, std::size_t index) {
  return {list.Names[index], ::strnlen(list.Names[index], kAdapterNameSize)};
}

std::optional<std::string_view> InterfaceNameOf(std::string_view device) {
  constexpr std::size_t kStrippedPrefix = 7;  // "\DEVICE"
  if (device.size() <= kStrippedPrefix + 1 || device[kStrippedPrefix] != '\\') return std::nullopt;
  return device.substr(kStrippedPrefix + 1);
}

}  // namespace driverapi
