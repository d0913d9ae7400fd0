#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "driver/core/ControlDevice.h"
#include "driver/core/EventHandle.h"
#include "driver/core/SharedRings.h"
#include "driver/server/SendArea.h"

// One request message answered by a session, without any socket: the part of the server that
// outside bytes reach, kept apart so it can be driven (and fuzzed) directly.
namespace driver::server {

// A message as it came off the socket, with what came beside it.
struct ReceivedMessage {
  std::span<const std::uint8_t> Bytes;
  bool Truncated = false;        // longer than the largest request; only its start is in Bytes
  bool RefusedDescriptor = false;  // a descriptor that is neither kind below, or more than one
  EventRef Event;                // the eventfd that came with it, checked
  std::shared_ptr<SharedArea> Area;  // or the sealed memfd, mapped
};

enum class Served {
  Answer,  // send `response`
  Close,   // a framing error: close the connection without an answer
  Silent,  // a batch send that asked for no answer: nothing goes back
};

// Decodes, lends the buffers the request needs, asks the session and encodes the answer. A
// malformed message or a refused descriptor answers wire::STATUS_INVALID_PARAMETER without reaching the
// session. A batch send that asks for no answer injects at once, whatever `deferred` offers: the
// client may send its next batch before this one is out, and only this connection's own order
// keeps the two in sequence. Any other request asking for no answer closes the connection.
// `sendArea` is the connection's send area (wire/SendArea.h): IOCTL_TSRDRV_MAP_SEND_AREA maps it,
// and a send whose frames are in it takes them from there; without one, the first fails as not
// supported and the second closes the connection. The frames of such a send are read where the
// client wrote them, and their slots are released once the request is served, unless
// `releaseArea` is false: then the caller releases them, after whatever it held back of them has
// gone (see LinuxDataPlane::HeldSends).
Served ServeRequest(ControlDevice::Session& session, const ReceivedMessage& message, std::vector<std::uint8_t>& response,
                    std::function<void()>* deferred = nullptr, SendArea* sendArea = nullptr,
                    bool releaseArea = true);

}  // namespace driver::server
