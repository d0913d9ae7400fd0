/*
 * Answers a client's OID query or set on an adapter from the daemon's own state, with no request
 * going down the stack. OidRequest checks the record and finds the adapter. It then sends a set to
 * Set, or a query to Query, which builds the answer in an Answer. Only on success is the input
 * record copied into the output, with the answer bytes laid over its data area.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "driver/core/AdapterTable.h"
#include "wire/ControlCodes.h"
#include "driver/core/DataPlane.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"

namespace driver {

namespace {

// Offset of the record's data area; the record's header fields (handle, OID, length) lie before
// it.
constexpr std::size_t kDataAt = offsetof(wire::AdapterOidRequest, Data);  // 16

using wire::kLinkStateRevision;
using wire::kLinkStateSize;

constexpr RequestResult kNotSupported{wire::STATUS_NOT_SUPPORTED, 0};
constexpr RequestResult kUnsuccessful{wire::STATUS_UNSUCCESSFUL, 0};

// A query's answer, kept apart from the output until it is known to succeed.
struct Answer {
  RequestResult Result{wire::STATUS_SUCCESS, 0};
  std::size_t Size = 0;
  // Sized for the link-state answer; the 6-byte address and 4-byte answers use only its front.
  std::array<std::uint8_t, kLinkStateSize> Bytes{};
};

// Writes the object header (type at 0, revision at 1, 16-bit size at 2) and then the state fields
// at their fixed offsets.
void FillLinkState(Answer& answer, const LinkState& state) {
  const std::span<std::uint8_t> data(answer.Bytes);
  StoreField(data, 0, wire::kLinkStateType);
  StoreField(data, 1, kLinkStateRevision);
  StoreField(data, 2, static_cast<std::uint16_t>(kLinkStateSize));
  StoreField(data, wire::kLinkStateConnectOffset, static_cast<std::uint32_t>(state.Connect));
  StoreField(data, 8, static_cast<std::uint32_t>(state.Duplex));
  StoreField(data, 16, state.TransmitSpeed);
  StoreField(data, 24, state.ReceiveSpeed);
  // Pause functions (32) and auto-negotiation flags (36) stay 0: unsupported, none reported.
  answer.Size = kLinkStateSize;
}

void FillU32(Answer& answer, std::uint32_t value) {
  StoreField(std::span<std::uint8_t>(answer.Bytes), 0, value);
  answer.Size = sizeof value;
}

// Size stays 0, so a failed answer never writes data bytes.
Answer Failed(RequestResult result) {
  Answer answer;
  answer.Result = result;
  return answer;
}

// `room` is the record's data length; too little room for the answer fails the request.
Answer Query(DriverParts& parts, AdapterContext& adapter, std::uint32_t oid, std::size_t room) {
  Answer answer;
  switch (oid) {
    case wire::OID_GEN_LINK_STATE: {
      // Room is checked before the binding is asked, so a short record fails without a query.
      if (room < kLinkStateSize) return Failed(kRequestFailed);
      const auto state = parts.Plane.QueryLinkState(adapter);
      if (!state) return Failed(kUnsuccessful);
      FillLinkState(answer, *state);
      break;
    }
    case wire::OID_802_3_CURRENT_ADDRESS: {
      const MacAddress address = adapter.Address();
      if (room < address.size()) return Failed(kRequestFailed);
      std::copy(address.begin(), address.end(), answer.Bytes.begin());
      answer.Size = address.size();
      break;
    }
    case wire::OID_GEN_CURRENT_PACKET_FILTER:
    case wire::OID_GEN_MAXIMUM_FRAME_SIZE:
    case wire::OID_GEN_MAXIMUM_TOTAL_SIZE:
      if (room < sizeof(std::uint32_t)) return Failed(kRequestFailed);
      // The three 4-byte OIDs share one room check and differ only in which adapter value goes
      // out.
      FillU32(answer, oid == wire::OID_GEN_CURRENT_PACKET_FILTER ? adapter.PacketFilter()
                      : oid == wire::OID_GEN_MAXIMUM_FRAME_SIZE  ? adapter.ReportedMtu()
                                                           : adapter.ReportedTotalSize());
      break;
    default:
      return Failed(kNotSupported);
  }
  return answer;
}

// Only the packet filter can be set; the other OIDs answered here are read-only.
RequestResult Set(AdapterContext& adapter, std::uint32_t oid, std::span<const std::uint8_t> data) {
  if (oid != wire::OID_GEN_CURRENT_PACKET_FILTER) return kNotSupported;
  // Only the first 4 bytes of the data are read; a longer data area is accepted.
  if (data.size() < sizeof(std::uint32_t)) return kRequestFailed;
  return adapter.SetPacketFilter(LoadField<std::uint32_t>(data, 0)) ? RequestResult{wire::STATUS_SUCCESS, 0} : kUnsuccessful;
}

}  // namespace

RequestResult OidRequest(DriverParts& parts, const RequestArgs& args, bool set) {
  const std::size_t size = args.Input.size();
  // The output must mirror the input exactly, and the record needs at least one data byte.
  if (size <= kDataAt || args.Output.size() != size) return kRequestFailed;
  const auto oid = LoadField<std::uint32_t>(args.Input, offsetof(wire::AdapterOidRequest, Oid));
  const auto length = LoadField<std::uint32_t>(args.Input, offsetof(wire::AdapterOidRequest, Length));
  // Written as a subtraction on size, which is known to be above kDataAt, so a huge length cannot
  // wrap. For example, a 22-byte record allows a length of at most 6.
  if (size - kDataAt < length) return kRequestFailed;
  const AdapterRef adapter = parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
  if (!adapter) return kRequestFailed;

  Answer answer;
  if (set) {
    answer.Result = Set(*adapter, oid, args.Input.subspan(kDataAt, length));
  } else {
    answer = Query(parts, *adapter, oid, length);
  }
  if (answer.Result.Status != wire::STATUS_SUCCESS) return answer.Result;
  // Example: a 22-byte address query with length 6 gets the 22 input bytes copied, then the MAC
  // over bytes 16 to 21, and answers 22. A set copies only the input, since its answer size is 0.
  std::memcpy(args.Output.data(), args.Input.data(), size);
  std::memcpy(args.Output.data() + kDataAt, answer.Bytes.data(), answer.Size);
  // The record's length field is left as it came: the answer is immediate, never pended.
  return {wire::STATUS_SUCCESS, size};
}

}  // namespace driver
