#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/Netlink.h"
#include "selection/IPUtil.h"

// The hardware address behind an IPv4 address on the local network, from the neighbour (ARP)
// table of the calling thread's network namespace.
namespace netinfo {

inline constexpr std::string_view kMacLookupFailedText = "Unable to convert the IP address to a MAC address";
// How long a lookup waits for the neighbour to answer: the kernel's three probes a second apart.
inline constexpr std::chrono::milliseconds kMacLookupWait{3000};

// The entry's hardware address when it is one that counts, reachable or permanent; the bytes
// past what the kernel reported stay 0. Stale, delay, probe, incomplete, failed and NOARP entries
// do not count: either the neighbour has not answered lately or nobody ever asked it.
std::optional<selection::THWAddr> UsableNeighbourAddress(const platform::NeighbourInfo& entry);

// Resolves an IPv4 address: an entry that already counts answers at once; otherwise an empty UDP
// datagram to the discard port (9) makes the kernel resolve the neighbour, and the lookup waits
// up to kMacLookupWait for the entry to become reachable. `result` is zeroed first. False for an
// IPv6 address, an address that does not answer, or when the neighbour table cannot be read.
bool ResolveMacAddress(const selection::TIPAddr& address, selection::THWAddr& result);

// The same for the lookup dialog: throws platform::Error(kMacLookupFailedText) on failure.
selection::THWAddr LookupMacAddress(const selection::TIPAddr& address);

}  // namespace netinfo
