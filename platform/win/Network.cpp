/*
 * Reads local interface addresses on Windows from the adapter table, and parses dotted IPv4 text
 * with inet_addr.
 */
#include "platform/Network.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace platform {

// Returns the address in network byte order, or INADDR_NONE when the text is not an address.
std::uint32_t ClassicIPv4FromText(const char* text) { return ::inet_addr(text); }

std::vector<LocalAddress> LocalInterfaceAddresses(bool ipv4, bool ipv6) {
  std::vector<LocalAddress> addresses;
  if (!ipv4 && !ipv6) return addresses;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list can grow between the size query and the read: a few tries with the size asked for.
  std::vector<std::uint8_t> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // status starts as overflow so that the first call runs. Each overflow leaves in size the length
  // the call asked for. After four overflows, or after any other error, the result is empty.
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return addresses;
  const auto* first = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  // All IPv4 addresses of every adapter that is up come before any IPv6 address, whatever the
  // adapter order.
  for (int family : {AF_INET, AF_INET6}) {
    if ((family == AF_INET && !ipv4) || (family == AF_INET6 && !ipv6)) continue;
    for (const IP_ADAPTER_ADDRESSES* adapter = first; adapter != nullptr; adapter = adapter->Next) {
      if (adapter->OperStatus != IfOperStatusUp) continue;
      for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
           unicast = unicast->Next) {
        const sockaddr* raw = unicast->Address.lpSockaddr;
        if (raw == nullptr || raw->sa_family != family) continue;
        LocalAddress address;
        address.IPv6 = family == AF_INET6;
        if (address.IPv6) {
          sockaddr_in6 v6;
          // The address bytes are kept in network order at the start of Bytes: 16 for IPv6, 4 for
          // IPv4.
          std::memcpy(&v6, raw, sizeof v6);
          std::memcpy(address.Bytes.data(), &v6.sin6_addr, 16);
        } else {
          sockaddr_in v4;
          std::memcpy(&v4, raw, sizeof v4);
          std::memcpy(address.Bytes.data(), &v4.sin_addr, 4);
        }
        addresses.push_back(address);
      }
    }
  }
  return addresses;
}

}  // namespace platform
