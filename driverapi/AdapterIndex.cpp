#include <algorithm>
#include <cstring>

#include "driverapi/DriverApi.h"

namespace driverapi {

int FindAdapterIndex(const AdapterList& list, std::string_view name) {
  // The same comparison as a bounded strncmp: a zero byte ends either name, and a stored name that
  // fills its 256 bytes has no terminator.
  name = name.substr(0, std::min(name.find('\0'), kAdapterNameSize));
  const std::uint32_t listed = list.Count;  // a copy: std::min would bind to the packed field
  const std::uint32_t count = std::min<std::uint32_t>(listed, kMaxAdapters);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view stored(list.Names[i], ::strnlen(list.Names[i], kAdapterNameSize));
    if (stored == name) return static_cast<int>(i) + 1;
  }
  return -1;
}

}  // namespace driverapi
