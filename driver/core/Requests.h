#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/core/Request.h"

// The handlers behind ControlDevice, one per request the daemon serves. Each checks its record
// completely before it changes anything; every failure but those named answers
// wire::STATUS_INVALID_PARAMETER with 0 bytes.
namespace driver {

class AdapterContext;
class AdapterRef;
class AdapterTable;
class DataPlane;
class PacketPool;
class StaticFilters;

struct DriverParts {
  PacketPool& Pool;
  AdapterTable& Adapters;
  DataPlane& Plane;
  StaticFilters& Filters;
};

// Shared by the handlers (AdapterRequests.cpp, FrameRequests.cpp).
RequestResult Succeeded(std::size_t bytes = 0);
// The output's first 4 bytes; fails when the output is shorter.
RequestResult AnswerU32(const RequestArgs& args, std::uint32_t value);
// The running adapter whose handle is the record's first field; the caller checked the length.
AdapterRef FindNamed(DriverParts& parts, const RequestArgs& args);
// True when the request carries the first `count` buffers.
bool BuffersPresent(const RequestArgs& args, std::uint32_t count);
// Moves the queue's head into the client's buffer, header and frame, and gives the pool's back;
// false when the queue is empty.
bool ReadOne(DriverParts& parts, AdapterContext& adapter, wire::PacketBuffer& into);

// AdapterRequests.cpp
RequestResult GetVersion(const RequestArgs& args);
RequestResult GetPoolSize(DriverParts& parts, const RequestArgs& args);
RequestResult GetAdapterList(DriverParts& parts, const RequestArgs& args);
// A refused hook change answers wire::STATUS_UNSUCCESSFUL; a change of an adapter another session owns
// fails like any invalid request.
RequestResult SetAdapterMode(DriverParts& parts, const RequestArgs& args);
RequestResult GetAdapterMode(DriverParts& parts, const RequestArgs& args);
RequestResult FlushQueue(DriverParts& parts, const RequestArgs& args);
RequestResult GetQueueSize(DriverParts& parts, const RequestArgs& args);
RequestResult SetPacketEvent(DriverParts& parts, const RequestArgs& args);
RequestResult SetFilterChangeEvent(DriverParts& parts, const RequestArgs& args);
RequestResult SetAdapterListEvent(DriverParts& parts, const RequestArgs& args);
RequestResult SetWanEvent(DriverParts& parts, const RequestArgs& args);
// Readable by every session, whoever owns the adapter.
RequestResult GetAdapterStatistics(DriverParts& parts, const RequestArgs& args);

// FrameRequests.cpp
RequestResult ReadPacket(DriverParts& parts, const RequestArgs& args);
RequestResult ReadBatch(DriverParts& parts, const RequestArgs& args);
RequestResult SendPacket(DriverParts& parts, const RequestArgs& args, bool toProtocols);
// Frames of 0 or over 1514 bytes are skipped and make the answer wire::STATUS_BUFFER_OVERFLOW; the
// others are still sent.
RequestResult SendBatch(DriverParts& parts, const RequestArgs& args, bool toProtocols);
// Sends (or indicates up the stack) the frames of 1 to 1514 bytes among `packets`, only those
// naming `onlyNaming` in their first pointer field when it is given, in their order, in chains of
// at most one batch. Returns how many went. A frame lies at bytes[i] when `bytes` is not empty (the
// request's FrameBytes), in its buffer otherwise.
std::size_t InjectFrames(DriverParts& parts, const AdapterContext& adapter,
                         std::span<wire::PacketBuffer* const> packets, bool toProtocols,
                         std::optional<wire::AdapterHandle> onlyNaming = std::nullopt,
                         std::span<const std::uint8_t* const> bytes = {});

// UnsortedRequests.cpp. The unsorted read takes frames of every adapter in list order; each sent
// frame names its adapter in its first pointer field, and frames for unknown or stopped adapters
// (or of 0 or over 1514 bytes) are skipped. The read passes over adapters another session owns;
// the indication skips adapters the binding has no way up the stack for. Both answer the record with the count handled.
RequestResult ReadUnsorted(DriverParts& parts, const RequestArgs& args);
RequestResult SendUnsorted(DriverParts& parts, const RequestArgs& args, bool toProtocols);
// No WAN links on this platform: a count of 0, as much of the record as the output holds.
RequestResult GetRasLinks(DriverParts& parts, const RequestArgs& args);

// OidRequests.cpp: an OID the daemon does not answer gives wire::STATUS_NOT_SUPPORTED, a binding that
// cannot answer wire::STATUS_UNSUCCESSFUL.
RequestResult OidRequest(DriverParts& parts, const RequestArgs& args, bool set);

// FilterRequests.cpp. A new table without memory for it answers wire::STATUS_INSUFFICIENT_RESOURCES and
// leaves the table empty; a single filter without memory for it, wire::STATUS_UNSUCCESSFUL. A table read
// answers with the whole output length.
RequestResult SetFilterTable(DriverParts& parts, const RequestArgs& args);
RequestResult ResetFilterTable(DriverParts& parts);
RequestResult GetFilterTableSize(DriverParts& parts, const RequestArgs& args);
RequestResult GetFilterTable(DriverParts& parts, const RequestArgs& args, bool resetStatistics);
RequestResult AddFilter(DriverParts& parts, const RequestArgs& args, bool front);
RequestResult RemoveFilter(DriverParts& parts, const RequestArgs& args);
RequestResult InsertFilter(DriverParts& parts, const RequestArgs& args);
RequestResult EnableFlowCache(DriverParts& parts, const RequestArgs& args);
RequestResult EnableFragmentCache(DriverParts& parts, const RequestArgs& args);

// SessionRules.cpp: what one session may do to what another holds.
// The answer for a request on an adapter another session owns that would take its frames or
// change its queue, events or receive filter (invalid parameter), or for an indication up the
// stack of an adapter the binding has no way up for (wire::STATUS_NOT_SUPPORTED); nothing when the
// request may go on.
std::optional<RequestResult> RefusedOnAdapter(DriverParts& parts, std::uint32_t code, const RequestArgs& args);
bool ChangesFilterTable(std::uint32_t code);
// Whether a filter the change brings in or takes out may match frames of an adapter another
// session owns: a filter naming that adapter, or naming none (every adapter).
bool FilterChangeReachesOthers(DriverParts& parts, std::uint32_t code, const RequestArgs& args);

}  // namespace driver
