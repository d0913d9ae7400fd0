#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Lock.h"
#include "selection/Groups.h"
#include "selection/IPUtil.h"

namespace selection {

// What the filter does to the emulation.
enum TFilterScope : std::uint8_t {
  fsEverything = 0,    // every frame is emulated; the filter is not consulted
  fsOnlyMatching = 1,  // frames that do not match pass unchanged
  fsNotMatching = 2,   // frames that match pass unchanged
};
inline constexpr std::array<std::string_view, 3> kFilterScopeTexts = {
    "Everything", "Only connections matching the filter", "Any connections not matching the filter"};

// Protocol codes as stored in the filter and in profiles (the editor lists them in another order).
enum TFilterProtocol : std::uint8_t {
  fpAny = 0,
  fpIPv4Tcp, fpIPv4Udp, fpIPv4TcpUdp, fpIPv4AhEsp, fpIPv4Gre, fpIPv4Icmp, fpIPv4Any,
  fpIPv6Tcp, fpIPv6Udp, fpIPv6TcpUdp, fpIPv6AhEsp, fpIPv6Gre, fpIPv6Icmp, fpIPv6Any,
  fpPppoe, fpArp,
};
inline constexpr std::array<std::string_view, 17> kFilterProtocolTexts = {
    "Any",         "IPv4 TCP",  "IPv4 UDP",    "IPv4 TCP/UDP", "IPv4 AH/ESP", "IPv4 GRE",
    "IPv4 ICMP",   "Any IPv4",  "IPv6 TCP",    "IPv6 UDP",     "IPv6 TCP/UDP", "IPv6 AH/ESP",
    "IPv6 GRE",    "IPv6 ICMP", "Any IPv6",    "PPPoE",        "ARP"};

enum TAddressKind : std::uint8_t {
  akLocalHost = 0, akSingleIP = 1, akIPRange = 2, akAnyIP = 3, akMac = 4, akGroup = 5,
};
inline constexpr std::array<std::string_view, 6> kAddressKindTexts = {
    "Local host", "Single IP address", "Whole IP range", "Any IP address", "MAC address", "Group"};

enum TPortKind : std::uint8_t { pkAny = 0, pkSingle = 1, pkRange = 2, pkList = 3 };
inline constexpr std::array<std::string_view, 4> kPortKindTexts = {"Any", "Single port", "Port range",
                                                                    "Port list"};

bool IsIPv4Protocol(std::uint8_t code) noexcept;
bool IsIPv6Protocol(std::uint8_t code) noexcept;
// Codes for which port criteria apply: IPv4/IPv6 TCP, UDP and TCP/UDP.
bool IsPortProtocol(std::uint8_t code) noexcept;

// The computer's own addresses. The engine owns one instance; its lock is the engine's AddressLock,
// entered after ParamsLock when the filter asks IsLocal.
class TLocalAddresses {
 public:
  platform::RecursiveLock& Lock() const RETURN_CAPABILITY(lock_) { return lock_; }
  // Refills the list with both families (getifaddrs), under the lock.
  void Refresh();
  void Assign(const TIPAddrList& addresses);
  bool Contains(const TIPAddr& addr) const;

 private:
  mutable platform::RecursiveLock lock_;
  TIPAddrList list_ GUARDED_BY(lock_);
};

// True for a broadcast-looking IPv4 address, otherwise when the address is one of the computer's own.
bool IsLocal(const TIPAddr& addr, const TLocalAddresses& local);

struct TFilterEndpoint {
  TIPAddr Address1;  // the single address, or the first of a range
  TIPAddr Address2;  // the last address of a range
  std::uint8_t AddressKind = akAnyIP;
  THWAddr Mac;
  std::int32_t GroupId = -1;
  std::vector<std::uint16_t> Ports;
  std::uint8_t PortKind = pkAny;

  friend bool operator==(const TFilterEndpoint&, const TFilterEndpoint&) = default;
};

// One side of a frame as an endpoint's criteria see it.
struct TFrameSide {
  const TIPAddr* Ip;  // null when the frame is too short to hold the address
  const std::uint8_t* Mac;
  int Port;  // -1 when the frame does not carry it
};

// The traffic filter and its scope. Guarded by the engine's ParamsLock, like the group list it
// refers to; matching reads the frame in place and allocates nothing.
struct TTrafficFilter {
  std::uint8_t Scope = fsEverything;
  std::uint8_t Protocol = fpAny;
  std::uint16_t VlanId = 0;  // 0 = any frame
  TFilterEndpoint Source;
  TFilterEndpoint Destination;
  const TGroupList* Groups = nullptr;  // shared, not owned

  // Whether the frame matches. `bothDirections` is the emulation's direction setting "Both", which
  // allows the reverse test. A criterion that needs bytes the frame does not have does not hold.
  bool MatchFrame(std::span<const std::uint8_t> frame, bool bothDirections,
                  const TLocalAddresses& local) const;

 private:
  bool EndpointHolds(const TFilterEndpoint& endpoint, const TFrameSide& side, bool portCode,
                     const TLocalAddresses& local) const;
};

// Back to the defaults of a new parameter block; `Groups` is left as it is.
void ResetFilter(TTrafficFilter& filter);

}  // namespace selection
