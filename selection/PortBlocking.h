#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace selection {

enum TPortProtocol : std::uint8_t { ppTcp = 0, ppUdp = 1 };

// A set of TPortProtocol, one bit each.
using TPortProtoSet = std::uint8_t;
inline constexpr TPortProtoSet kPortSetTcp = 1u << ppTcp;
inline constexpr TPortProtoSet kPortSetUdp = 1u << ppUdp;

using TPortList = std::unordered_map<std::uint16_t, TPortProtoSet>;

// The blocked TCP and UDP ports. Lives in the engine's parameter block and changes only under
// ParamsLock, where IsBlocked also runs.
class TPortBlocking {
 public:
  bool Enabled = false;
  TPortList PortList;

  // Clears the list and fills it from text such as "135-139, u161, t445". Throws platform::Error
  // on the first bad item; the items before it stay in the list.
  void SetPortListText(std::string_view text);

  // Whether the frame is to be dropped. At most two hash look-ups, no allocation, and no byte
  // beyond `length` is read: a frame cut before its port fields is not blocked.
  bool IsBlocked(const std::uint8_t* frame, std::size_t length) const noexcept;
};

}  // namespace selection
