/*
 * Reads queued frames out to client buffers and injects client frames into an adapter's send or
 * receive path, singly or in batches. Each request names the adapter by the handle at the start of
 * its input and is refused if that adapter is not found. Injection runs under the adapter's
 * injection order lock for its direction, so frames in one direction go out one request at a time.
 * A batch send may hand that lock and the injection to a deferred call that runs after the answer.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/core/AdapterTable.h"
#include "driver/core/DataPlane.h"
#include "driver/core/PacketPool.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/Requests.h"

namespace driver {

namespace {

constexpr std::size_t kSingleFrameRecord = 16;  // handle, buffer pointer
constexpr std::size_t kBatchHeader = offsetof(wire::PacketBatch, Packets);
constexpr std::size_t kPointerSize = 8;
constexpr std::size_t kBatchRecord = kBatchHeader + kPointerSize;  // 24: room for one pointer

// The batch's count, once the record and the buffers it names are known to hold that many.
std::optional<std::uint32_t> BatchCount(const RequestArgs& args) {
  if (args.Input.size() < kBatchRecord) return std::nullopt;
  const auto count = LoadField<std::uint32_t>(args.Input, offsetof(wire::PacketBatch, PacketCount));
  // With kBatchHeader at 16 bytes (24 minus one pointer), a count of 3 needs 16 + 3 * 8 = 40 input
  // bytes; the 64-bit product keeps a huge count from wrapping the check.
  if (args.Input.size() < kBatchHeader + kPointerSize * std::uint64_t{count} || !BuffersPresent(args, count))
    return std::nullopt;
  return count;
}

bool Injectable(const wire::PacketBuffer& packet) {
  // Empty frames and frames over kMaxFrameSize are never injected.
  return packet.Length != 0 && packet.Length <= wire::kMaxFrameSize;
}

FrameView ViewOf(const wire::PacketBuffer& packet, const std::uint8_t* bytes = nullptr) {
  // Separate frame bytes, when given, stand in for the buffer's own Frame; Length and Dot1q still
  // come from the buffer.
  return {std::span<const std::uint8_t>(bytes != nullptr ? bytes : packet.Frame, packet.Length), packet.Dot1q};
}

void Inject(DriverParts& parts, const AdapterContext& adapter, std::span<const FrameView> frames, bool toProtocols) {
  if (toProtocols) {
    parts.Plane.IndicateToProtocols(adapter, frames);
  } else {
    parts.Plane.SendToAdapter(adapter, frames);
  }
}

}  // namespace

bool BuffersPresent(const RequestArgs& args, std::uint32_t count) {
  // A count of zero needs no buffers and passes.
  if (args.Packets.size() < count) return false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (args.Packets[i] == nullptr) return false;
  return true;
}

bool ReadOne(DriverParts& parts, AdapterContext& adapter, wire::PacketBuffer& into) {
  wire::PacketBuffer* packet = adapter.Queue().PopFront();
  if (packet == nullptr) return false;
  // Only the header and the used frame bytes are copied, and then the pool buffer goes back; an
  // empty queue makes the read fail.
  std::memcpy(static_cast<void*>(&into), packet, wire::UsedBytes(*packet));
  parts.Pool.GiveBack(packet);
  return true;
}

RequestResult ReadPacket(DriverParts& parts, const RequestArgs& args) {
  if (args.Input.size() < kSingleFrameRecord || args.Output.size() < kSingleFrameRecord || args.Packets.empty() ||
      args.Packets[0] == nullptr)
    return kRequestFailed;
  const AdapterRef adapter = parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
  if (!adapter || !ReadOne(parts, *adapter, *args.Packets[0])) return kRequestFailed;
  // The answer echoes the 16-byte request record.
  std::memcpy(args.Output.data(), args.Input.data(), kSingleFrameRecord);
  return {wire::STATUS_SUCCESS, kSingleFrameRecord};
}

RequestResult ReadBatch(DriverParts& parts, const RequestArgs& args) {
  const auto count = BatchCount(args);
  // The output must take the whole input record, which is echoed back with PacketsDone filled in.
  if (!count || args.Output.size() < args.Input.size()) return kRequestFailed;
  const AdapterRef adapter = parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
  if (!adapter) return kRequestFailed;
  std::uint32_t done = 0;
  while (done < *count && ReadOne(parts, *adapter, *args.Packets[done])) ++done;
  // Reading stops at the first empty queue; reading nothing is a failure, not an empty success.
  if (done == 0) return kRequestFailed;
  std::memcpy(args.Output.data(), args.Input.data(), args.Input.size());
  StoreField(args.Output, offsetof(wire::PacketBatch, PacketsDone), done);
  return {wire::STATUS_SUCCESS, args.Input.size()};
}

RequestResult SendPacket(DriverParts& parts, const RequestArgs& args, bool toProtocols) {
  if (args.Input.size() < kSingleFrameRecord || args.Packets.empty() || args.Packets[0] == nullptr)
    return kRequestFailed;
  const wire::PacketBuffer& packet = *args.Packets[0];
  if (!Injectable(packet)) return kRequestFailed;
  const AdapterRef adapter = parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
  if (!adapter) return kRequestFailed;
  const FrameView frame = ViewOf(packet);
  // Held across the injection so its frame cannot interleave with another request's frames in the
  // same direction.
  platform::ScopedLock order(adapter->InjectionOrder(toProtocols));
  Inject(parts, *adapter, std::span(&frame, 1), toProtocols);
  return {wire::STATUS_SUCCESS, 0};
}

std::size_t InjectFrames(DriverParts& parts, const AdapterContext& adapter,
                         std::span<wire::PacketBuffer* const> packets, bool toProtocols,
                         std::optional<wire::AdapterHandle> onlyNaming, std::span<const std::uint8_t* const> bytes) {
  // A request may name more frames than the client's fixed batch holds; they go in groups.
  std::array<FrameView, wire::kBatchSlots> frames;
  std::size_t used = 0;
  std::size_t injected = 0;
  const auto flush = [&] {
    if (used == 0) return;
    Inject(parts, adapter, std::span(frames.data(), used), toProtocols);
    injected += used;
    used = 0;
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const wire::PacketBuffer* packet = packets[i];
    // A skipped frame uses no slot; with onlyNaming set, only packets whose DriverReserved[0]
    // carries that handle go.
    if (!Injectable(*packet) || (onlyNaming && packet->DriverReserved[0] != *onlyNaming)) continue;
    frames[used++] = ViewOf(*packet, i < bytes.size() ? bytes[i] : nullptr);
    // A full group of kBatchSlots goes before the next frame is taken, and the flush after the
    // loop sends the remainder.
    if (used == frames.size()) flush();
  }
  flush();
  // Counts the frames handed to Inject, not the skipped ones.
  return injected;
}

RequestResult SendBatch(DriverParts& parts, const RequestArgs& args, bool toProtocols) {
  const auto count = BatchCount(args);
  if (!count) return kRequestFailed;
  const AdapterRef adapter = parts.Adapters.Find(LoadField<wire::AdapterHandle>(args.Input, 0));
  if (!adapter) return kRequestFailed;
  const std::span<wire::PacketBuffer* const> packets = args.Packets.first(*count);
  // A bad frame does not stop the batch: the rest still go, and the answer becomes
  // STATUS_BUFFER_OVERFLOW.
  const bool skipped = std::any_of(packets.begin(), packets.end(),
                                   [](const wire::PacketBuffer* packet) { return !Injectable(*packet); });
  if (args.Deferred != nullptr) {
    // The adapter's injection order is taken before the answer goes, so a send the client makes
    // after this answer (maybe on another connection) waits until these frames are out. Shared
    // only because a std::function must be copyable.
    struct Ordered {
      std::shared_ptr<AdapterContext> Adapter;
      std::unique_lock<platform::Lock> Order;  // handed to the deferred injection: out of the analysis' sight
    };
    // The lock travels inside the shared object and is released only when the last copy of the
    // deferred call is destroyed; the buffer pointers and frame bytes are copied into vectors so
    // the call owns what it reads.
    auto held = std::make_shared<Ordered>(Ordered{adapter.Object(), std::unique_lock(adapter->InjectionOrder(toProtocols))});
    *args.Deferred = [&parts, held, copy = std::vector(packets.begin(), packets.end()),
                      bytes = std::vector(args.FrameBytes.begin(), args.FrameBytes.end()), toProtocols] {
      // Looked up again when the frames go: the adapter may have stopped meanwhile.
      if (const AdapterRef target = parts.Adapters.Find(held->Adapter->Handle()))
        InjectFrames(parts, *target, copy, toProtocols, std::nullopt, bytes);
    };
  } else {
    // Without a deferred slot the frames go now, before the answer.
    platform::ScopedLock order(adapter->InjectionOrder(toProtocols));
    InjectFrames(parts, *adapter, packets, toProtocols, std::nullopt, args.FrameBytes);
  }
  return {skipped ? wire::STATUS_BUFFER_OVERFLOW : wire::STATUS_SUCCESS, 0};
}

}  // namespace driver
