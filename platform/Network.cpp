/*
 * Wraps two calls of the system socket library: inet_addr for classic IPv4 text, and getifaddrs,
 * whose linked list is walked once per wanted family so that IPv4 addresses come out before IPv6
 * ones, each in list order.
 */
#include "platform/Network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace platform {

std::uint32_t ClassicIPv4FromText(const char* text) { return ::inet_addr(text); }

std::vector<LocalAddress> LocalInterfaceAddresses(bool ipv4, bool ipv6) {
  std::vector<LocalAddress> addresses;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return addresses;
  // freeifaddrs runs on every return, including when push_back throws.
  const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  for (int family : {AF_INET, AF_INET6}) {
    if ((family == AF_INET && !ipv4) || (family == AF_INET6 && !ipv6)) continue;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
      if (entry->ifa_addr->sa_family != family) continue;
      LocalAddress address;
      address.IPv6 = family == AF_INET6;
      if (address.IPv6) {
        sockaddr_in6 v6;
        // Copied out rather than cast, since ifa_addr points at a sockaddr whose real layout
        // depends on sa_family.
        std::memcpy(&v6, entry->ifa_addr, sizeof v6);
        std::memcpy(address.Bytes.data(), v6.sin6_addr.s6_addr, 16);
      } else {
        sockaddr_in v4;
        std::memcpy(&v4, entry->ifa_addr, sizeof v4);
        std::memcpy(address.Bytes.data(), &v4.sin_addr.s_addr, 4);
      }
      addresses.push_back(address);
    }
  }
  return addresses;
}

}  // namespace platform
