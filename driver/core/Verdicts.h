#pragma once

#include <cstdint>

#include "driver/core/Modes.h"
#include "wire/Records.h"

// The per-frame decision: what the adapter's mode and the static filters make of one copied frame.
namespace driver {

enum class FilterAction { NoMatch, Pass, Drop, Redirect };

struct Classification {
  FilterAction Action = FilterAction::NoMatch;
  std::int32_t Index = -1;  // position of the matching static filter
};

// The static filter table as the decision sees it. Called on the data path, possibly on several
// threads at once, so it must not block for long, allocate or throw.
class StaticClassifier {
 public:
  virtual ~StaticClassifier() = default;
  // `adapter` is the handle of the adapter the frame crosses: a filter naming another one does not apply.
  virtual Classification Classify(wire::AdapterHandle adapter, const wire::PacketBuffer& packet) noexcept = 0;
};

// An empty table: nothing matches.
class NoStaticFilters final : public StaticClassifier {
 public:
  Classification Classify(wire::AdapterHandle, const wire::PacketBuffer&) noexcept override { return {}; }
};

// The packet's Direction and frame must be set. A matching filter's index is written into the
// packet's StaticFilterIndex.
Verdict DecideSend(std::uint32_t mode, wire::AdapterHandle adapter, wire::PacketBuffer& packet,
                   StaticClassifier& filters) noexcept;
// `own` is the adapter's Ethernet address, which tells a foreign unicast frame from one for us.
Verdict DecideReceive(std::uint32_t mode, wire::AdapterHandle adapter, wire::PacketBuffer& packet, const MacAddress& own,
                      StaticClassifier& filters) noexcept;

}  // namespace driver
