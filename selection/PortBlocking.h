#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace selection {

enum TPortProtocol : std::uint8_t { ppTcp = 0, ppUdp = 1 };

// A set of TPortProtocol, one bit each.
using TPortProtoSet = std::uint8_t;
inline constexpr TPortProtoSet kPortSetTcp = 1u << ppTcp;
inline constexpr TPortProtoSet kPortSetUdp = 1u << ppUdp;

// The listed ports, a bit per port and protocol, filled a 64-bit word at a time.
class TPortList {
 public:
  using Range = std::pair<std::uint16_t, std::uint16_t>;  // first and last port, first <= last

  // Adds `set` to every port from first to last, both included; first <= last.
  void Add(std::uint16_t first, std::uint16_t last, TPortProtoSet set) noexcept;
  // Adds `set` to every port of the ranges, which are sorted here and merged before any bit is
  // set: however wide and overlapping they are, the cost is that of sorting them plus one pass
  // over the list's words.
  void Add(std::vector<Range>& ranges, TPortProtoSet set) noexcept;
  // The protocols listed for the port; 0 when the port is not listed.
  TPortProtoSet Get(std::uint16_t port) const noexcept {
    return static_cast<TPortProtoSet>(((tcp_[port >> 6] >> (port & 63)) & 1u) * kPortSetTcp |
                                      ((udp_[port >> 6] >> (port & 63)) & 1u) * kPortSetUdp);
  }
  bool contains(std::uint16_t port) const noexcept { return Get(port) != 0; }
  bool empty() const noexcept { return count_ == 0; }
  // Listed ports, whatever their protocols.
  std::size_t size() const noexcept;
  void clear() noexcept;
  // Every listed port with its protocols, in port order.
  std::vector<std::pair<std::uint16_t, TPortProtoSet>> Entries() const;

 private:
  using Bits = std::array<std::uint64_t, 65536 / 64>;
  Bits tcp_{};
  Bits udp_{};
  // Ranges added since the last clear: non-zero exactly when a port is listed, so the packet path
  // asks empty() without a scan.
  std::size_t count_ = 0;
};

// The blocked TCP and UDP ports. Lives in the engine's parameter block and changes only under
// ParamsLock, where IsBlocked also runs.
class TPortBlocking {
 public:
  bool Enabled = false;
  TPortList PortList;

  // Clears the list and fills it from text such as "135-139, u161, t445". Throws platform::Error
  // on the first bad item; the items before it stay in the list.
  void SetPortListText(std::string_view text);

  // Whether the frame is to be dropped. Two bit look-ups, no allocation, and no byte beyond
  // `length` is read: a frame cut before its port fields is not blocked.
  bool IsBlocked(const std::uint8_t* frame, std::size_t length) const noexcept;
};

}  // namespace selection
