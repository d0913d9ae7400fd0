/*
 * Request handlers for adapter-level control codes. Each checks that the input and output buffers
 * are long enough, finds the adapter named by the handle at offset 0 of the input, and answers
 * with a status and the number of output bytes written. Lookups go through AdapterTable::Find, so
 * only running adapters are reached, and the returned AdapterRef is held until the handler
 * returns. The event setters share RegisterEvent, which passes either the request's event or null
 * to the matching store.
 */
#include <cstring>

#include "driver/core/AdapterTable.h"
#include "wire/ControlCodes.h"
#include "driver/core/PacketPool.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"

namespace driver {

namespace {

// Minimum input lengths, each checked before LoadField reads at the offsets the handlers use: the
// handle at 0, and the event field at 8 after a handle or at 0 on its own.
constexpr std::size_t kHandleRecord = 8;
constexpr std::size_t kModeRecord = sizeof(wire::AdapterMode);  // 12
constexpr std::size_t kEventRecord = 16;                              // handle, event
constexpr std::size_t kGlobalEventRecord = 8;                         // event only

// Registers the event a record names at `offset` through `store`: none for a zero field. A
// non-zero field without an event leaves none registered and fails, as an event handle that
// cannot be referenced does.
template <typename Store>
RequestResult RegisterEvent(const RequestArgs& args, std::size_t offset, Store store) {
  // Only zero versus non-zero matters here. Example: a field of 0 passes null to the store and
  // succeeds even when args.Event is set.
  const bool named = LoadField<std::uint64_t>(args.Input, offset) != 0;
  store(named ? args.Event : nullptr);
  return named && !args.Event ? kRequestFailed : Succeeded();
}

}  // namespace

// A success reporting `bytes` of output; handlers that write nothing call it with no argument.
RequestResult Succeeded(std::size_t bytes) { return {wire::STATUS_SUCCESS, bytes}; }

// Writes `value` as the first four bytes of the output and reports 4 bytes; a shorter output
// buffer fails before anything is written.
RequestResult AnswerU32(const RequestArgs& args, std::uint32_t value) {
  if (args.Output.size() < sizeof value) return kRequestFailed;
  StoreField(args.Output, 0, value);
  return Succeeded(sizeof value);
}

// Reads the handle from the first field of the input, so callers check the input length before
// calling.
AdapterRef FindNamed(DriverParts& parts, const RequestArgs& args) {
  return parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
}

RequestResult GetVersion(const RequestArgs& args) { return AnswerU32(args, wire::kDriverVersion); }

RequestResult GetPoolSize(DriverParts& parts, const RequestArgs& args) {
  return AnswerU32(args, static_cast<std::uint32_t>(parts.Pool.Size()));
}

RequestResult GetAdapterList(DriverParts& parts, const RequestArgs& args) {
  // The list is built in a local record and copied once, so a short output buffer is refused
  // before the table is read.
  if (args.Output.size() < sizeof(wire::AdapterList)) return kRequestFailed;
  wire::AdapterList list;
  parts.Adapters.BuildAdapterList(list);
  std::memcpy(args.Output.data(), &list, sizeof list);
  return Succeeded(sizeof list);
}

RequestResult SetAdapterMode(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kModeRecord) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  const auto mode = LoadField<std::uint32_t>(args.Input, offsetof(wire::AdapterMode, Flags));
  // Refused answers STATUS_UNSUCCESSFUL, which differs from kRequestFailed; NotOwner falls through
  // to kRequestFailed, the same answer as an unknown handle. Only the Flags field of the record is
  // read, and SetModeFor judges ownership by args.Session.
  switch (adapter->SetModeFor(args.Session, mode)) {
    case AdapterContext::ModeChange::Done:
      return Succeeded();
    case AdapterContext::ModeChange::Refused:
      return {wire::STATUS_UNSUCCESSFUL, 0};
    case AdapterContext::ModeChange::NotOwner:
      break;
  }
  return kRequestFailed;
}

RequestResult GetAdapterMode(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kModeRecord || args.Output.size() < kModeRecord) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  // Echoes the input bytes ahead of Flags into the output, then writes the current mode into
  // Flags, so the answer is a full AdapterMode record.
  std::memcpy(args.Output.data(), args.Input.data(), offsetof(wire::AdapterMode, Flags));
  StoreField(args.Output, offsetof(wire::AdapterMode, Flags), adapter->Mode());
  return Succeeded(kModeRecord);
}

RequestResult FlushQueue(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kHandleRecord) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  adapter->Queue().Flush();
  return Succeeded();
}

RequestResult GetQueueSize(DriverParts& parts, const RequestArgs& args) {
  // The output is checked here as well, so a buffer that is too small fails before Find takes a
  // reference on the adapter.
  if (args.Input.size() < kHandleRecord || args.Output.size() < sizeof(std::uint32_t)) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  return AnswerU32(args, adapter->Queue().Length());
}

RequestResult SetPacketEvent(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kEventRecord) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  // The event field follows the 8-byte handle. The registration is tied to args.Session, so
  // closing that session can drop it.
  return RegisterEvent(args, 8, [&](EventRef event) { adapter->Queue().SetPacketEvent(std::move(event), args.Session); });
}

RequestResult SetFilterChangeEvent(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kEventRecord) return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  return RegisterEvent(args, 8, [&](EventRef event) { adapter->Queue().SetFilterEvent(std::move(event), args.Session); });
}

RequestResult SetAdapterListEvent(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kGlobalEventRecord) return kRequestFailed;
  // A driver-wide event: no adapter is looked up, and the event field sits at offset 0.
  return RegisterEvent(args, 0, [&](EventRef event) { parts.Adapters.SetAdapterListEvent(std::move(event), args.Session); });
}

RequestResult SetWanEvent(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kGlobalEventRecord) return kRequestFailed;
  return RegisterEvent(args, 0, [&](EventRef event) { parts.Adapters.SetWanEvent(std::move(event), args.Session); });
}

RequestResult GetAdapterStatistics(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kHandleRecord || args.Output.size() < sizeof(wire::AdapterStatistics))
    return kRequestFailed;
  const AdapterRef adapter = FindNamed(parts, args);
  if (!adapter) return kRequestFailed;
  // Reports the adapter's handle and the value of Dropped() as the statistics record.
  const wire::AdapterStatistics statistics{adapter->Handle(), adapter->Dropped()};
  std::memcpy(args.Output.data(), &statistics, sizeof statistics);
  return Succeeded(sizeof statistics);
}

}  // namespace driver
