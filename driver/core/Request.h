#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "driver/core/EventHandle.h"
#include "driver/core/SharedRings.h"
#include "wire/Status.h"
#include "wire/Records.h"

namespace driver {

// One control request as the wire layer decodes it. Input and output are separate buffers here;
// a request whose output mirrors its record (batch read, single read, OIDs, mode query) gets the
// input record copied into the output on success, as a shared request buffer would show it. A
// failed request leaves the output untouched.
struct RequestArgs {
  std::span<const std::uint8_t> Input;
  std::span<std::uint8_t> Output;  // its size is the output capacity
  // The event passed with an event request; null when none came. A record naming an event
  // (non-zero event field) without one fails and leaves no event registered.
  EventRef Event;
  // The memory passed with a shared-memory request, mapped; null when none came.
  std::shared_ptr<SharedArea> Area;
  // The session the request came on, for what a session owns: the shared memory, the adapters it
  // put into a mode, the events it registered, the filter table it changed last.
  std::uint64_t Session = 0;
  // When set, a batch send may leave its frames' injection here, to be run once the answer is on
  // its way: the client's sender prepares its next batch while these frames go out. The frames'
  // buffers must stay as they are until it has run.
  std::function<void()>* Deferred = nullptr;
  // The buffers the record's PacketBuffer pointers stand for, in the record's order. The pointer
  // values themselves are the client's addresses and are not used; a missing or null buffer
  // fails the request before anything is done.
  std::span<wire::PacketBuffer* const> Packets;
  // Where each buffer's frame lies when not in the buffer itself, in the same order: frames a
  // client wrote to its send area are read where they are, each within the buffer's Length. Empty
  // when every frame is in its buffer.
  std::span<const std::uint8_t* const> FrameBytes;
};

struct RequestResult {
  wire::NtStatus Status = wire::STATUS_INVALID_PARAMETER;
  std::size_t BytesReturned = 0;
};

inline constexpr RequestResult kRequestFailed{wire::STATUS_INVALID_PARAMETER, 0};

}  // namespace driver
