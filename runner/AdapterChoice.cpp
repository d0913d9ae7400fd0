/*
 * Picks the adapter item a run uses, and renders the interface name and MAC of an adapter list
 * entry. Item positions are 1-based in the adapter list, so matching by interface name looks up
 * Position - 1. Listed bounds 0-based indexes against the list's listed count.
 */
#include "runner/AdapterChoice.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/SystemError.h"
#include "platform/Text.h"

namespace runner {

namespace {

bool Listed(const driverapi::AdapterList& list, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < driverapi::ListedCount(list);
}

// Returns the index of the first item that matches, so among duplicate texts the earliest wins.
std::optional<int> ItemWhere(const std::vector<netinfo::AdapterItem>& items, auto matches) {
  const auto found = std::find_if(items.begin(), items.end(), matches);
  if (found == items.end()) return std::nullopt;
  return static_cast<int>(found - items.begin());
}

}  // namespace

TAdapterChoice ChooseAdapter(const std::vector<netinfo::AdapterItem>& items, const driverapi::AdapterList& list,
                             std::string_view adapterOption, std::string_view cardIndex, int defaultItem) {
  if (items.empty()) throw platform::Error(std::string(netinfo::kNoInterfacesText));
  const int count = static_cast<int>(items.size());
  if (!adapterOption.empty()) {
    // Interface names are tried across all items before any display text is.
    std::optional<int> item = ItemWhere(
        items, [&](const netinfo::AdapterItem& i) { return InterfaceName(list, i.Position - 1) == adapterOption; });
    if (!item) item = ItemWhere(items, [&](const netinfo::AdapterItem& i) { return i.Text == adapterOption; });
    if (!item) {
      throw platform::Error("Adapter not found: " + std::string(adapterOption) +
                            " (linkwarp-run --list-adapters shows the adapters)");
    }
    return {*item, TAdapterSource::Option};
  }

  // With three items, " 5 " throws naming 0 to 2, "1" picks item 1, and "-1" falls through to the
  // default. Text that is not an integer must equal an item's display text.
  const std::string_view text = platform::TrimBlanks(cardIndex);
  if (!text.empty()) {
    if (const std::optional<std::int32_t> position = platform::ParseInt32(text)) {
      if (*position >= count) {
        throw platform::Error("The profile's adapter position " + std::to_string(*position) +
                              " is not in the adapter list (0 to " + std::to_string(count - 1) +
                              "): choose one with --adapter");
      }
      if (*position >= 0) return {*position, TAdapterSource::Profile};
    } else {
      const std::optional<int> item =
          ItemWhere(items, [&](const netinfo::AdapterItem& i) { return i.Text == text; });
      if (!item) {
        throw platform::Error("The profile's adapter '" + std::string(text) +
                              "' is not in the adapter list: choose one with --adapter");
      }
      return {*item, TAdapterSource::Profile};
    }
  }
  // An out-of-range defaultItem falls back to the first item, which exists because items is not
  // empty.
  return {defaultItem >= 0 && defaultItem < count ? defaultItem : 0, TAdapterSource::Default};
}

std::string InterfaceName(const driverapi::AdapterList& list, int index) {
  if (!Listed(list, index)) return {};
  const std::string_view device = driverapi::DeviceName(list, static_cast<std::size_t>(index));
  // A device name that has no interface name is returned whole.
  return std::string(driverapi::InterfaceNameOf(device).value_or(device));
}

std::string MacText(const driverapi::AdapterList& list, int index) {
  if (!Listed(list, index)) return {};
  const std::uint8_t* mac = list.Mac[index];
  // Six two-digit pairs and five colons make 17 characters, plus the terminator.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace runner
