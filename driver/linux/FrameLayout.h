#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace driver::linux_binding {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Where the headers of an Ethernet frame carrying TCP or UDP over IPv4 or IPv6 are.
struct FrameLayout {
  std::size_t Network = 0;    // the IP header
  std::size_t Transport = 0;  // the TCP or UDP header
  std::size_t Payload = 0;    // the transport payload: every header before it
  bool Ipv6 = false;
  std::uint8_t Protocol = 0;
};

// Reads the layout of a frame with up to two VLAN tags. IPv6 extension headers are not walked:
// `transportAt` (where the sender says the transport header starts, 0 when unknown) stands in for
// that walk, with `protocol` the transport it announces. Nothing for anything else, or a frame too
// short for its own headers.
std::optional<FrameLayout> ReadLayout(std::span<const std::uint8_t> frame, std::size_t transportAt = 0,
                                      std::uint8_t protocol = 0) noexcept;

}  // namespace driver::linux_binding
