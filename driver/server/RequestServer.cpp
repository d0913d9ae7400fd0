#include "driver/server/RequestServer.h"

#include <algorithm>
#include <cstring>

#include "wire/ControlCodes.h"
#include "driver/core/RecordBytes.h"
#include "wire/Codec.h"
#include "wire/PacketRing.h"

namespace driver::server {

namespace {

void AnswerFailed(std::vector<std::uint8_t>& response) {
  wire::EncodeResponse(wire::STATUS_INVALID_PARAMETER, {}, {}, response);
}

wire::NtStatus MapSendArea(SendArea* area, const wire::DecodedRequest& request, const ReceivedMessage& message) {
  if (area == nullptr) return wire::STATUS_NOT_SUPPORTED;
  if (request.Input.size() < sizeof(wire::SharedMemoryRecord) || message.Area == nullptr)
    return wire::STATUS_INVALID_PARAMETER;
  wire::SharedMemoryRecord record;
  std::memcpy(&record, request.Input.data(), sizeof record);
  return area->Map(message.Area, record.Length);
}

// How many lent buffers a successful read filled: the batch says so itself; a single read fills
// its one buffer.
std::size_t FilledSlots(std::uint32_t code, std::span<const std::uint8_t> output, std::size_t slots) {
  if (code != wire::IOCTL_TSRDRV_READ_BATCH && code != wire::IOCTL_TSRDRV_READ_UNSORTED) return slots;
  // The batch's packets done, or the unsorted record's count.
  const std::size_t at = code == wire::IOCTL_TSRDRV_READ_BATCH ? offsetof(wire::PacketBatch, PacketsDone) : 8;
  if (output.size() < at + sizeof(std::uint32_t)) return 0;
  return std::min<std::size_t>(LoadField<std::uint32_t>(output, at), slots);
}

}  // namespace

Served ServeRequest(ControlDevice::Session& session, const ReceivedMessage& message, std::vector<std::uint8_t>& response,
                    std::function<void()>* deferred, SendArea* sendArea, bool releaseArea) {
  // Per thread, and so per connection: the buffers of one request keep their storage for the next.
  thread_local wire::DecodedRequest request;
  thread_local std::vector<wire::PacketBuffer> lent;
  thread_local std::vector<wire::PacketBuffer*> pointers;
  // Grow only: only the headers of the frames in a send area are copied here, each over what its
  // buffer held; the frames themselves stay in the area, where fromAreaBytes point.
  thread_local std::vector<wire::PacketBuffer> fromArea;
  thread_local std::vector<const std::uint8_t*> fromAreaBytes;
  const wire::DecodeStatus decoded = wire::DecodeRequest(message.Bytes, request);
  if (decoded == wire::DecodeStatus::Framing) return Served::Close;
  if (decoded == wire::DecodeStatus::Malformed || message.Truncated || message.RefusedDescriptor) {
    AnswerFailed(response);
    return Served::Answer;
  }
  const bool silent = request.NoAnswer;
  if (silent && request.Code != wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER &&
      request.Code != wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS)
    return Served::Close;
  // Frames said to be in an area the connection has not mapped: the client lost track of its own
  // protocol, and nothing it sends can be trusted to be in order any more.
  if (request.AreaFrames != 0) {
    if (fromArea.size() < request.AreaFrames) {
      fromArea.resize(request.AreaFrames);
      fromAreaBytes.resize(request.AreaFrames);
    }
    if (sendArea == nullptr || !sendArea->View(std::span(fromArea.data(), request.AreaFrames),
                                               std::span(fromAreaBytes.data(), request.AreaFrames)))
      return Served::Close;
  }
  if (request.Code == wire::IOCTL_TSRDRV_MAP_SEND_AREA) {
    wire::EncodeResponse(MapSendArea(sendArea, request, message), {}, {}, response);
    return Served::Answer;
  }

  std::vector<std::uint8_t> output(request.OutputCapacity);
  lent.resize(request.OutputSlots);
  const std::span<wire::PacketBuffer> buffers = request.OutputSlots != 0  ? std::span(lent)
                                                : request.AreaFrames != 0 ? std::span(fromArea.data(), request.AreaFrames)
                                                                          : std::span(request.Buffers);
  pointers.clear();
  for (auto& buffer : buffers) pointers.push_back(&buffer);

  RequestArgs args;
  args.Input = request.Input;
  args.Output = output;
  args.Event = message.Event;
  args.Area = message.Area;
  args.Deferred = silent ? nullptr : deferred;
  args.Packets = pointers;
  if (request.AreaFrames != 0) args.FrameBytes = std::span(fromAreaBytes.data(), request.AreaFrames);
  const RequestResult result = session.Handle(request.Code, args);
  if (request.AreaFrames != 0 && releaseArea) sendArea->Release();
  if (silent) return Served::Silent;

  const bool succeeded = result.Status == wire::STATUS_SUCCESS;
  const std::size_t returned = succeeded ? std::min(result.BytesReturned, output.size()) : 0;
  const std::span<const std::uint8_t> returnedBytes(output.data(), returned);
  const std::size_t filled = succeeded && request.OutputSlots != 0 ? FilledSlots(request.Code, returnedBytes, lent.size()) : 0;
  wire::EncodeResponse(result.Status, returnedBytes, std::span(lent.data(), filled), response);
  return Served::Answer;
}

}  // namespace driver::server
