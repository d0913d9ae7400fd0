#pragma once

#include <array>
#include <cstdint>

#include "wire/Records.h"

// Adapter mode flags and the verdicts the daemon gives each intercepted frame.
namespace driver {

inline constexpr std::uint32_t MODE_SEND_REDIRECT = wire::MODE_SEND_REDIRECT;  // 0x01
inline constexpr std::uint32_t MODE_RECV_REDIRECT = wire::MODE_RECV_REDIRECT;  // 0x02
inline constexpr std::uint32_t MODE_SEND_LISTEN = 0x04;
inline constexpr std::uint32_t MODE_RECV_LISTEN = 0x08;
inline constexpr std::uint32_t MODE_RECV_FOREIGN = 0x10;
inline constexpr std::uint32_t MODE_RECV_LOOPBACK = 0x20;
inline constexpr std::uint32_t MODE_LOOPBACK_FILTER = 0x40;

// Stored in a queued frame's header (offset 36), so the numbers are fixed.
enum class Verdict : std::uint32_t {
  Pass = 1,
  Drop = 2,
  Redirect = 3,
  Listen = 4,
  RedirectForeign = 5,  // handled as Redirect
};

using MacAddress = std::array<std::uint8_t, 6>;

// NDIS media numbers of the adapter list; every interface the daemon attaches to is 802.3.
inline constexpr std::uint32_t kMediumWan = 3;
inline constexpr std::uint32_t kMediumWirelessWan = 9;
inline constexpr std::uint32_t kMediumIp = 19;

}  // namespace driver
