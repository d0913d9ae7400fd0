#pragma once

#include <cstdint>
#include <string>

#include "driverapi/Records.h"
#include "platform/SystemError.h"

namespace engine {

using driverapi::AdapterHandle;
using driverapi::PacketBuffer;

// Where a frame goes back once the pipeline is done with it.
enum class TForwardRoute : std::uint8_t {
  ByDirection,  // out on the adapter if the host sent it, up to the protocol stack if it arrived
  ToAdapter,    // out through the adapter travelling with it, whatever its direction (bridge)
};

enum TSettingsSection : int {
  ssAll = 0, ssRate = 1, ssLatency = 2, ssLoss = 3, ssDuplication = 4, ssReordering = 5,
  ssCorruption = 6, ssPortBlocking = 7,
};

// What travels with a frame for the run's report and decision log: when the engine took it, its
// place in its direction's sequence, the delay it was given and what was done to it. No member
// initialisers: queue slots holding one stay untouched memory until used; a frame reference
// without a stamp value-initialises it to zeros.
struct TFrameStamp {
  std::int64_t Captured;  // the engine clock's ticks
  std::uint64_t Sequence;  // from 1 in each direction; 0: not stamped
  std::int32_t Asked;      // ms
  std::int32_t CorruptedBit;  // offset x 8 + bit number; meaningful with the corrupted flag
  std::uint8_t Effects;    // the effect sample's flags
};

// The argument of every pipeline operation: the adapter the frame belongs to (or, for the bridge,
// goes to) and the frame itself.
struct TFrameRef {
  AdapterHandle Adapter = 0;
  PacketBuffer* Packet = nullptr;
  TFrameStamp Stamp{};
};

inline bool IsOutgoing(const PacketBuffer& packet) { return packet.Direction == driverapi::PACKET_FLAG_ON_SEND; }

// An internal consistency check that failed: "<message> (<unit>, line <n>)".
class EAssertionFailed : public platform::Error {
 public:
  EAssertionFailed(const std::string& message, const char* unit, int line);
};

#define ENGINE_ASSERT_FAIL(message, unit) throw ::engine::EAssertionFailed((message), (unit), __LINE__)

inline constexpr const char* kUnitMainView = "GUI.MainView";
inline constexpr const char* kUnitAsyncSend = "GUI.AsyncSend";

}  // namespace engine
