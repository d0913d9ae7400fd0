#include "driver/core/RingRequests.h"

#include <utility>

#include "driver/core/RecordBytes.h"
#include "wire/PacketRing.h"

namespace driver {

RequestResult MapSharedMemory(SharedRings& rings, const RequestArgs& args, bool first) {
  // A short record or a missing area is the caller's mistake, answered like any malformed record.
  if (args.Input.size() < sizeof(wire::SharedMemoryRecord) || !args.Area || args.Session == 0)
    return kRequestFailed;
  const auto length = LoadField<std::uint32_t>(args.Input, offsetof(wire::SharedMemoryRecord, Length));
  const wire::NtStatus status =
      first ? rings.MapFirst(args.Session, args.Area, length) : rings.Add(args.Session, args.Area, length);
  return {status, 0};
}

}  // namespace driver
