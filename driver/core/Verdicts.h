#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "driver/core/Modes.h"
#include "wire/Records.h"

// The per-frame decision: what the adapter's mode and the static filters make of one copied frame.
namespace driver {

enum class FilterAction { NoMatch, Pass, Drop, Redirect };

struct Classification {
  FilterAction Action = FilterAction::NoMatch;
  std::int32_t Index = -1;  // position of the matching static filter
};

// A frame as the decision sees it: its direction and bytes, wherever they are kept. The decision
// needs no copy of its own, so a frame can go from the capture straight to where it is delivered.
struct FrameRef {
  std::uint32_t Direction = 0;
  std::span<const std::uint8_t> Bytes;
};

// The frame a buffer holds (at most kMaxFrameSize bytes, whatever its length says).
inline FrameRef RefOf(const wire::PacketBuffer& packet) noexcept {
  return {packet.Direction, std::span<const std::uint8_t>(packet.Frame, std::min<std::size_t>(packet.Length, wire::kMaxFrameSize))};
}

// The static filter table as the decision sees it. Called on the data path, possibly on several
// threads at once, so it must not block for long, allocate or throw.
class StaticClassifier {
 public:
  virtual ~StaticClassifier() = default;
  // `adapter` is the handle of the adapter the frame crosses: a filter naming another one does not apply.
  virtual Classification Classify(wire::AdapterHandle adapter, const FrameRef& frame) noexcept = 0;
};

// An empty table: nothing matches.
class NoStaticFilters final : public StaticClassifier {
 public:
  Classification Classify(wire::AdapterHandle, const FrameRef&) noexcept override { return {}; }
};

// A matching filter's index is written into `filterIndex` (left alone otherwise).
Verdict DecideSend(std::uint32_t mode, wire::AdapterHandle adapter, const FrameRef& frame, std::int32_t& filterIndex,
                   StaticClassifier& filters) noexcept;
// `own` is the adapter's Ethernet address, which tells a foreign unicast frame from one for us.
Verdict DecideReceive(std::uint32_t mode, wire::AdapterHandle adapter, const FrameRef& frame, const MacAddress& own,
                      std::int32_t& filterIndex, StaticClassifier& filters) noexcept;

}  // namespace driver
