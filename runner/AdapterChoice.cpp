#include "runner/AdapterChoice.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "driverapi/DriverApi.h"
#include "platform/SystemError.h"
#include "platform/Text.h"

namespace runner {

namespace {

constexpr std::string_view kDevicePrefix = "\\DEVICE\\";

int ListedCount(const driverapi::AdapterList& list) {
  const std::uint32_t listed = list.Count;  // a copy: std::min would bind to the packed field
  return static_cast<int>(std::min<std::uint32_t>(listed, driverapi::kMaxAdapters));
}

// 0-based, or -1.
int PositionOfInterface(const driverapi::AdapterList& list, std::string_view name) {
  const int found = driverapi::FindAdapterIndex(list, std::string(kDevicePrefix) + std::string(name));
  return found < 1 ? -1 : found - 1;
}

}  // namespace

int ChooseAdapter(const driverapi::AdapterList& list, std::string_view adapterOption, std::string_view cardIndex) {
  const int count = ListedCount(list);
  if (!adapterOption.empty()) {
    const int position = PositionOfInterface(list, adapterOption);
    if (position < 0) throw platform::Error("Adapter not found: " + std::string(adapterOption));
    return position;
  }
  if (count == 0) return -1;
  const std::string_view text = platform::TrimBlanks(cardIndex);
  if (text.empty()) return 0;
  const bool decimal = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (decimal) {
    const std::optional<std::int32_t> position = platform::ParseInt32(text);
    return position && *position < count ? *position : 0;
  }
  const int position = PositionOfInterface(list, text);
  return position < 0 ? 0 : position;
}

std::string InterfaceName(const driverapi::AdapterList& list, int index) {
  if (index < 0 || index >= ListedCount(list)) return {};
  std::string device(list.Names[index], ::strnlen(list.Names[index], driverapi::kAdapterNameSize));
  if (device.size() >= kDevicePrefix.size() &&
      platform::EqualsIgnoringAsciiCase(std::string_view(device).substr(0, kDevicePrefix.size()), kDevicePrefix)) {
    device.erase(0, kDevicePrefix.size());
  }
  return device;
}

}  // namespace runner
