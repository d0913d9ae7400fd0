#include "driver/core/FramePath.h"

#include <cstring>

#include "driver/core/AdapterContext.h"
#include "driver/core/PacketFields.h"
#include "driver/core/PacketPool.h"
#include "driver/core/SharedRings.h"
#include "driver/core/Verdicts.h"
#include "wire/CaptureStamp.h"

namespace driver {

namespace {

constexpr FrameOutcome kPassUntouched{FrameAction::Pass, Verdict::Pass, false};
constexpr FrameOutcome kRefused{FrameAction::Consume, Verdict::Drop, false};

bool IsIpMedium(std::uint32_t medium) noexcept { return medium == kMediumWirelessWan || medium == kMediumIp; }

// Only the unicast bit of the first byte is needed, so an empty frame is the only one it cannot
// judge; that one is not rejected here.
bool RejectLoopback(const AdapterContext& adapter, std::uint32_t mode, std::span<const std::uint8_t> frame) noexcept {
  if (IsIpMedium(adapter.Medium()) || !(mode & MODE_LOOPBACK_FILTER)) return false;
  const bool unicast = !frame.empty() && (frame[0] & 0x01) == 0;
  return unicast || adapter.Medium() == kMediumWan;
}

}  // namespace

FrameOutcome FramePath::ProcessOutgoing(AdapterContext& adapter, std::span<const std::uint8_t> frame,
                                        std::uint32_t dot1q, std::uint64_t capturedNs) noexcept {
  const std::uint32_t mode = adapter.Mode();
  if (mode == 0) return kPassUntouched;
  return Process(adapter, mode, wire::PACKET_FLAG_ON_SEND, frame, dot1q, capturedNs);
}

FrameOutcome FramePath::ProcessIncoming(AdapterContext& adapter, std::span<const std::uint8_t> frame,
                                        std::uint32_t dot1q, bool loopback, std::uint64_t capturedNs) noexcept {
  const std::uint32_t mode = adapter.Mode();
  if (mode == 0) return kPassUntouched;
  if (loopback) {
    if (!(mode & MODE_RECV_LOOPBACK)) return kPassUntouched;
    if (RejectLoopback(adapter, mode, frame)) return kRefused;
  }
  return Process(adapter, mode, wire::PACKET_FLAG_ON_RECEIVE, frame, dot1q, capturedNs);
}

FrameOutcome FramePath::Process(AdapterContext& adapter, std::uint32_t mode, std::uint32_t direction,
                                std::span<const std::uint8_t> frame, std::uint32_t dot1q,
                                std::uint64_t capturedNs) noexcept {
  // Nothing reaches a stopped adapter, and an over-size frame is refused whole rather than cut:
  // the capture path never produces one, so it is damaged.
  if (!adapter.IsRunning() || frame.size() > wire::kMaxFrameSize) {
    adapter.CountDrop();
    return kRefused;
  }

  bool reserve = false;
  wire::PacketBuffer* packet = pool_.TakeNormal();
  if (packet == nullptr) {
    packet = pool_.TakeReserve();
    reserve = true;
  }
  if (packet == nullptr) {
    adapter.CountDrop();
    return kRefused;
  }

  packet->Direction = direction;
  packet->Length = static_cast<std::uint32_t>(frame.size());
  packet->Dot1q = dot1q;
  // Always written: a pool buffer may still hold the stamp of the frame it carried before.
  wire::StoreCaptureStamp(*packet, capturedNs);
  // Decided on the frame where it lies; its bytes are copied once, to where it goes.
  const FrameRef ref{direction, frame};
  // Apart from the buffer: its record is packed, and the field may not be aligned.
  std::int32_t filterIndex = -1;
  const Verdict verdict = direction == wire::PACKET_FLAG_ON_SEND
                              ? DecideSend(mode, adapter.Handle(), ref, filterIndex, filters_)
                              : DecideReceive(mode, adapter.Handle(), ref, adapter.Address(), filterIndex, filters_);
  packet->StaticFilterIndex = filterIndex;
  StoreVerdictField(*packet, static_cast<std::uint32_t>(verdict));

  const bool wanted = verdict == Verdict::Listen || verdict == Verdict::Redirect || verdict == Verdict::RedirectForeign;
  const bool queued = wanted && !reserve;
  const bool passes = verdict == Verdict::Pass || verdict == Verdict::Listen;
  // A redirected frame that user mode never gets is gone from the link; a lost listen copy is not.
  if (wanted && reserve && !passes) adapter.CountDrop();
  if (queued && rings_ != nullptr && rings_->TakesFramesOf(adapter.Owner())) {
    // Written into a ring or lost; either way the buffer, which held only the header, goes back.
    if (rings_->Deliver(adapter.Handle(), *packet, frame)) {
      adapter.Queue().SignalPacketEvent();
    } else if (!passes) {
      adapter.CountDrop();
    }
    pool_.GiveBack(packet);
  } else if (queued) {
    if (!frame.empty()) std::memcpy(packet->Frame, frame.data(), frame.size());
    adapter.Queue().Deliver(packet);
  } else {
    pool_.GiveBack(packet);
  }
  return {passes ? FrameAction::Pass : FrameAction::Consume, verdict, queued};
}

}  // namespace driver
