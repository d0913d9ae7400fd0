#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Netlink.h"
#include "selection/IPUtil.h"

// The host's network interfaces with their addresses and default gateways, as the adapter
// preselection needs them. Built from rtnetlink dumps of the calling thread's network namespace.
namespace netinfo {

// One network interface. The item owns its lists.
class TAdapterConfigItem {
 public:
  explicit TAdapterConfigItem(std::uint32_t index) : FIndex(index) {}

  // The connection name (alias or interface name): Linux keeps no separate description.
  const std::string& Name() const noexcept { return FName; }
  const selection::THWAddr& HWAddr() const noexcept { return FHWAddr; }
  std::uint32_t Index() const noexcept { return FIndex; }
  // Network byte order, masks at the same positions as their addresses.
  const std::vector<std::uint32_t>& IPv4AddrList() const noexcept { return FIPv4AddrList; }
  const std::vector<std::uint32_t>& IPv4MaskList() const noexcept { return FIPv4MaskList; }
  const std::vector<selection::TIn6_addr>& IPv6AddrList() const noexcept { return FIPv6AddrList; }
  // The scope id of each IPv6 address: the interface index for a link-local one, else 0.
  const std::vector<std::uint32_t>& IPv6ZoneList() const noexcept { return FIPv6ZoneList; }
  // Default gateways, IPv4 and IPv6.
  const selection::TIPAddrList& GatewayList() const noexcept { return FGatewayList; }

 private:
  friend class TAdapterConfigList;

  std::string FName;
  selection::THWAddr FHWAddr;
  std::uint32_t FIndex;
  std::vector<std::uint32_t> FIPv4AddrList;
  std::vector<std::uint32_t> FIPv4MaskList;
  std::vector<selection::TIn6_addr> FIPv6AddrList;
  std::vector<std::uint32_t> FIPv6ZoneList;
  selection::TIPAddrList FGatewayList;
};

// What the list is built from: the namespace's interfaces, addresses and routes, both families.
struct NetworkSnapshot {
  std::vector<platform::LinkInfo> Links;
  std::vector<platform::AddressInfo> Addresses;
  std::vector<platform::RouteInfo> Routes;
};

// Reads the snapshot of the calling thread's network namespace. Throws platform::SystemError.
NetworkSnapshot ReadNetworkSnapshot();

// An owning list of interfaces, in the order of the IPv4 pass (the kernel's interface order),
// followed by those only the IPv6 pass found.
class TAdapterConfigList {
 public:
  // Create: refreshes from the calling thread's network namespace.
  TAdapterConfigList();
  explicit TAdapterConfigList(const NetworkSnapshot& snapshot);

  // Empties the list and rebuilds it; a namespace that cannot be read leaves it empty.
  void Refresh();
  void Refresh(const NetworkSnapshot& snapshot);

  std::size_t Count() const noexcept { return items_.size(); }
  const TAdapterConfigItem& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

 private:
  TAdapterConfigItem& FindOrAdd(std::uint32_t index);
  void IPv4Pass(const NetworkSnapshot& snapshot);
  void IPv6Pass(const NetworkSnapshot& snapshot);

  std::vector<TAdapterConfigItem> items_;
};

}  // namespace netinfo
