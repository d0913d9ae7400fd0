#include "netinfo/ConnectionName.h"

#include <algorithm>

#include "platform/SystemError.h"

namespace netinfo {
namespace {

// The program drops the first seven characters ("\DEVICE") and keeps the backslash before the
// interface name.
constexpr std::size_t kStrippedPrefix = 7;

}  // namespace

std::string ConnectionName(const platform::LinkInfo& link) { return link.Alias.empty() ? link.Name : link.Alias; }

std::string GetConnectionName(std::string_view deviceName, const std::vector<platform::LinkInfo>& links) {
  const std::string device(deviceName);
  if (deviceName.size() <= kStrippedPrefix + 1 || deviceName[kStrippedPrefix] != '\\') return device;
  const std::string_view interfaceName = deviceName.substr(kStrippedPrefix + 1);
  const auto link = std::find_if(links.begin(), links.end(),
                                 [&](const platform::LinkInfo& l) { return l.Name == interfaceName; });
  return link == links.end() ? device : ConnectionName(*link);
}

std::string GetConnectionName(std::string_view deviceName) {
  std::vector<platform::LinkInfo> links;
  try {
    platform::NetlinkSocket netlink;
    links = platform::ListLinks(netlink);
  } catch (const platform::Error&) {
    // Every adapter is then shown by its device name, as an unknown interface would be.
  }
  return GetConnectionName(deviceName, links);
}

}  // namespace netinfo
