#include "engine/Pipeline.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "engine/SimulatorThread.h"

namespace engine {

namespace {

TBufferQueue& ShaperQueue(TEngine& e, bool outgoing) REQUIRES(e.RateLock) {
  return outgoing ? *e.ShaperQueueOut : *e.ShaperQueueIn;
}

TBufferQueue& ReorderQueue(TEngine& e, bool outgoing) REQUIRES(e.RateLock) {
  return outgoing ? *e.ReorderQueueOut : *e.ReorderQueueIn;
}

double& Credit(TEngine& e, bool outgoing) REQUIRES(e.RateLock) {
  return outgoing ? e.Counters.OutCredit : e.Counters.InCredit;
}

// Credit is only ever taken while it stays at 0 or above.
void ConsumeCredit(TEngine& e, bool outgoing, std::uint32_t length) REQUIRES(e.RateLock) {
  double& credit = Credit(e, outgoing);
  if (credit - length >= 0) credit -= length;
}

void Count(std::uint64_t& in, std::uint64_t& out, bool outgoing) { ++(outgoing ? out : in); }

void WriteCapture(const std::unique_ptr<capture::TLibpcapWriter>& writer, const PacketBuffer& packet) {
  if (writer) writer->Write(packet.Frame, static_cast<std::int32_t>(packet.Length));
}

// Releases a frame that waited in one of the engine's queues.
void ReleaseItem(TEngine& e, TBufferQueueItem& item) REQUIRES(e.RateLock) {
  Release(e, {item.Adapter, &item.Packet}, item.Route);
}

}  // namespace

namespace {

thread_local bool batchActive = false;

void FlushStage(TEngine::TForwardStage& stage, TSendThread& sender) {
  sender.EnqueueStaged(stage.Frames.get(), stage.Count);
  stage.Count = 0;
}

}  // namespace

TForwardBatch::TForwardBatch(TEngine& engine) noexcept : engine_(engine) {
  batchActive = true;
  TSendThread::DeferWakes(true);
}

TForwardBatch::~TForwardBatch() {
  batchActive = false;
  {
    platform::ScopedLock rate(engine_.RateLock);
    FlushStage(engine_.StageOut, engine_.SendOutgoing());
    FlushStage(engine_.StageIn, engine_.SendIncoming());
  }
  TSendThread::DeferWakes(false);
  engine_.SendOutgoing().FlushWake();
  engine_.SendIncoming().FlushWake();
}

void Forward(TEngine& e, const TFrameRef& frame, TForwardRoute route) {
  platform::ScopedLock rate(e.RateLock);
  const PacketBuffer& packet = *frame.Packet;
  // A frame on the bridge's route leaves as "sent"; only the copy handed over is marked, so a
  // duplicate released after it still counts, and ticks the reorder queue, in its own direction.
  const bool outgoing = route == TForwardRoute::ToAdapter || packet.Direction == driverapi::PACKET_FLAG_ON_SEND;
  TSendThread& sender = outgoing ? static_cast<TSendThread&>(e.SendOutgoing()) : e.SendIncoming();
  TEngine::TForwardStage& stage = outgoing ? e.StageOut : e.StageIn;
  if (batchActive) {
    if (stage.Count == TEngine::TForwardStage::kCapacity) FlushStage(stage, sender);
    TStagedFrame& staged = stage.Frames[stage.Count++];
    staged.Adapter = frame.Adapter;
    CopyPacket(staged.Packet, packet);
    if (route == TForwardRoute::ToAdapter) staged.Packet.Direction = driverapi::PACKET_FLAG_ON_SEND;
    return;
  }
  // Frames a reader staged were released before this one: they go first.
  FlushStage(stage, sender);
  if (route == TForwardRoute::ToAdapter) {
    TStagedFrame marked;
    marked.Adapter = frame.Adapter;
    CopyPacket(marked.Packet, packet);
    marked.Packet.Direction = driverapi::PACKET_FLAG_ON_SEND;
    sender.EnqueueStaged(&marked, 1);
  } else {
    sender.Enqueue(frame.Adapter, packet);
  }
}

void ProcessFrame(TEngine& e, const TFrameRef& frame, TForwardRoute route, TSimulatorThread* reporter) {
  try {
    platform::ScopedLock rateGuard(e.RateLock);
    PacketBuffer& packet = *frame.Packet;
    if (packet.Direction != driverapi::PACKET_FLAG_ON_SEND && packet.Direction != driverapi::PACKET_FLAG_ON_RECEIVE)
      ENGINE_ASSERT_FAIL("Unknown device flags received from the driver", kUnitMainView);
    const bool outgoing = IsOutgoing(packet);
    const std::uint32_t length = packet.Length <= driverapi::kMaxFrameSize ? packet.Length : driverapi::kMaxFrameSize;
    packet.Length = length;

    platform::UniqueLock params(e.ParamsLock);
    if ((!outgoing && e.Params.Direction == 1) || (outgoing && e.Params.Direction == 0)) {
      Forward(e, frame, route);
      return;
    }
    if (e.Params.Filter.Scope != selection::fsEverything) {
      const bool match = e.Params.Filter.MatchFrame(std::span<const std::uint8_t>(packet.Frame, length),
                                             e.Params.Direction == 2, e.LocalAddresses);
      if ((e.Params.Filter.Scope == selection::fsOnlyMatching && !match) ||
          (e.Params.Filter.Scope == selection::fsNotMatching && match)) {
        Forward(e, frame, route);
        return;
      }
    }
    WriteCapture(e.CaptureBefore, packet);
    if (e.Params.PortBlocking.IsBlocked(packet.Frame, length)) {
      Count(e.Counters.InDropped, e.Counters.OutDropped, outgoing);
      return;
    }

    TBufferQueue& queue = ShaperQueue(e, outgoing);
    const std::int32_t rate = outgoing ? e.Counters.RateOut : e.Counters.RateIn;
    if (rate == 0) {
      // Frames still queued from a limited rate leave first, past latency and every impairment.
      TBufferQueueItem item;
      while (!queue.Empty()) {
        queue.Dequeue(item);
        ReleaseItem(e, item);
      }
      Schedule(e, frame, route);
      return;
    }
    params.Unlock();
    if (queue.Empty() && Credit(e, outgoing) >= length)
      Schedule(e, frame, route);
    else if (queue.Full())
      Count(e.Counters.InDropped, e.Counters.OutDropped, outgoing);
    else
      queue.Enqueue(packet, frame.Adapter, route);
  } catch (const std::exception& error) {
    if (reporter)
      reporter->ReportError(error.what());
    else if (e.ErrorSink())
      e.ErrorSink()(error.what());
  }
}

void Schedule(TEngine& e, const TFrameRef& frame, TForwardRoute route) {
  bool enabled;
  std::int32_t impact, from, to;
  std::uint8_t kind;
  double correlation;
  {
    platform::ScopedLock params(e.ParamsLock);
    enabled = e.Params.LatencyEnabled;
    impact = e.Params.LatencyImpact;
    kind = e.Params.LatencyKind;
    from = e.Params.DelayFrom;
    to = e.Params.DelayTo;
    correlation = e.Params.LatencyCorrelation;
  }
  const bool outgoing = IsOutgoing(*frame.Packet);
  if (!enabled) {
    Impair(e, frame, route, 0);
    return;
  }
  std::int32_t delay = 0;
  if (impact >= e.Random.Draw(1, 100)) {
    if (kind == 0) {
      delay = from;
    } else {
      const auto drawn = static_cast<std::int32_t>(e.Random.Draw(from, to));
      if (correlation != 0 && e.Counters.PreviousDelay != 0) {
        if (!(correlation > 0 && correlation < 1)) ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
        // nearbyint rounds halves to even in the default rounding mode.
        delay = static_cast<std::int32_t>(
            std::nearbyint(correlation * e.Counters.PreviousDelay + (1 - correlation) * drawn));
      } else {
        delay = drawn;
      }
    }
    e.Counters.PreviousDelay = delay;
    Count(e.Counters.InDelayed, e.Counters.OutDelayed, outgoing);
  }
  // Every frame passes the latency queue while latency is on, so frames leave in arrival order.
  ConsumeCredit(e, outgoing, frame.Packet->Length);
  {
    // A frame due at once behind nobody would leave with the latency thread's next pass anyway:
    // releasing it here keeps the order and saves the copy and the wake-up.
    platform::ScopedLock latency(e.LatencyLock);
    if (delay == 0 && e.LatencyQueue.empty()) {
      Impair(e, frame, route, 0);
      return;
    }
  }
  auto copy = std::make_unique_for_overwrite<PacketBuffer>();
  CopyPacket(*copy, *frame.Packet);
  bool wasEmpty;
  {
    platform::ScopedLock latency(e.LatencyLock);
    wasEmpty = e.LatencyQueue.empty();
    e.LatencyQueue.push_back({std::move(copy), frame.Adapter, route, e.Clock().Now(), delay});
  }
  if (wasEmpty) e.LatencyWake.Set();
}

void Impair(TEngine& e, const TFrameRef& frame, TForwardRoute route, std::int32_t delay) {
  PacketBuffer& packet = *frame.Packet;
  const bool outgoing = IsOutgoing(packet);
  std::uint32_t sample = (static_cast<std::uint32_t>(delay) & 0xFFFF) << 16;
  Count(e.Counters.InProcessed, e.Counters.OutProcessed, outgoing);
  int copies = 1;

  if (DecideLoss(e, frame)) {
    e.Effects.PushEffect(sample | kEffectLost);
    return;
  }
  if (DecideCorruption(e, frame)) {
    sample |= kEffectCorrupted;
    // Bit 7 and the last byte are never touched: the draws stop one short of their upper bounds.
    const auto bit = e.Random.Draw(0, 7);
    const auto offset = e.Random.Draw(0, static_cast<std::int64_t>(packet.Length) - 1);
    if (packet.Length > 0) packet.Frame[offset] ^= static_cast<std::uint8_t>(1u << bit);
  }
  if (DecideDuplication(e, frame)) {
    sample |= kEffectDuplicated;
    copies = 2;
  }
  if (DecideReordering(e, frame, route)) {
    // Held: it leaves once, later, whatever duplication decided.
    e.Effects.PushEffect(sample | kEffectReordered);
    return;
  }
  e.Effects.PushEffect(sample);
  for (int i = 0; i < copies; ++i) Release(e, frame, route);
  ReleaseReordered(e, outgoing);
}

void Release(TEngine& e, const TFrameRef& frame, TForwardRoute route) {
  bool latency;
  {
    platform::ScopedLock params(e.ParamsLock);
    latency = e.Params.LatencyEnabled;
  }
  const PacketBuffer& packet = *frame.Packet;
  const bool outgoing = IsOutgoing(packet);
  const std::uint32_t length = packet.Length;
  if (outgoing) {
    e.SecondBytesOut.fetch_add(length, std::memory_order_relaxed);
    e.Counters.OutReleasedBytes += length;
    ++e.Counters.OutReleasedPackets;
  } else {
    e.SecondBytesIn.fetch_add(length, std::memory_order_relaxed);
    e.Counters.InReleasedBytes += length;
    ++e.Counters.InReleasedPackets;
  }
  if (!latency) ConsumeCredit(e, outgoing, length);
  ReorderQueue(e, outgoing).Tick();
  WriteCapture(e.CaptureAfter, packet);
  Forward(e, frame, route);
}

void ReleaseReordered(TEngine& e, bool outgoing) {
  bool enabled;
  {
    platform::ScopedLock params(e.ParamsLock);
    enabled = e.Params.ReorderingEnabled;
  }
  if (e.ReorderQueueIn->Empty() && e.ReorderQueueOut->Empty()) return;
  if (!enabled) {
    // Switched off while frames were held: they are discarded, not counted again.
    e.ReorderQueueIn->Clear();
    e.ReorderQueueOut->Clear();
    return;
  }
  TBufferQueue& queue = ReorderQueue(e, outgoing);
  TBufferQueueItem item;
  while (!queue.Empty() && queue.HeadCountdown() <= 0) {
    queue.Dequeue(item);
    ReleaseItem(e, item);
  }
}

bool DecideLoss(TEngine& e, const TFrameRef& frame) {
  const bool outgoing = IsOutgoing(*frame.Packet);
  bool lost = false;
  {
    platform::ScopedLock params(e.ParamsLock);
    if (!e.Params.LossEnabled) return false;
    if (e.Params.LossType == 1) {
      const std::uint64_t processed = outgoing ? e.Counters.OutProcessed : e.Counters.InProcessed;
      lost = e.Params.LossValue > 0 && processed % static_cast<std::uint64_t>(e.Params.LossValue) == 0;
    } else if (e.Params.LossType == 0) {
      if (e.Params.LossBurstLeft >= 1) {
        --e.Params.LossBurstLeft;
        lost = true;
      } else {
        // Each burst start costs x frames on average, so starting bursts at this rate keeps the
        // long-run share of lost frames at LossValue / R whatever the burst bounds.
        const double x = std::max(1.0, e.Params.LossBurstLo + (e.Params.LossBurstHi - e.Params.LossBurstLo) / 2.0);
        const double a = e.Params.LossValue / x;
        const auto bound = static_cast<std::uint32_t>(std::llround((e.Params.LossResolution - (x - 1) * a) * 1e6));
        const auto r = e.Random.DrawBelow(bound);
        lost = a * 1e6 > static_cast<double>(r);
        if (lost) e.Params.LossBurstLeft = static_cast<std::int32_t>(e.Random.Draw(e.Params.LossBurstLo - 1, e.Params.LossBurstHi));
      }
    } else {
      ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
    }
  }
  if (lost) Count(e.Counters.InDropped, e.Counters.OutDropped, outgoing);
  return lost;
}

bool DecideCorruption(TEngine& e, const TFrameRef& frame) {
  const bool outgoing = IsOutgoing(*frame.Packet);
  bool corrupt = false;
  {
    platform::ScopedLock params(e.ParamsLock);
    if (!e.Params.CorruptionEnabled) return false;
    TEngineCounters& c = e.Counters;
    switch (e.Params.CorruptionMode) {
      case 0:
        corrupt = e.Params.CorruptionValue >= e.Random.Draw(1, kCorruptionResolution);
        break;
      case 1: {
        static constexpr std::uint32_t kUnitSeconds[] = {1, 60, 3600};
        const std::uint32_t unit = e.Params.BerUnit < 3 ? kUnitSeconds[e.Params.BerUnit] : 1;
        if (c.BerSeconds != 0)
          c.BerAllowed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c.BerSeconds) *
                                                    static_cast<std::uint32_t>(std::max(e.Params.BerCount, 0)) / unit);
        if (c.BerDone >= 0 && static_cast<std::uint32_t>(c.BerDone) < c.BerAllowed) {
          ++c.BerDone;
          c.BerSeconds = 0;
          corrupt = true;
        }
        break;
      }
      case 2:
        c.BerBits += 8ull * frame.Packet->Length;
        if (std::fabs(e.Params.BerRatio) > 1e-12 && 1 / e.Params.BerRatio <= static_cast<double>(c.BerBits)) {
          c.BerBits = 0;
          corrupt = true;
        }
        break;
      default:
        break;
    }
  }
  if (corrupt) Count(e.Counters.InCorrupted, e.Counters.OutCorrupted, outgoing);
  return corrupt;
}

bool DecideDuplication(TEngine& e, const TFrameRef& frame) {
  const bool outgoing = IsOutgoing(*frame.Packet);
  bool duplicate = false;
  {
    platform::ScopedLock params(e.ParamsLock);
    if (!e.Params.DuplicationEnabled) return false;
    if (e.Params.DuplicationType == 0) {
      duplicate = e.Params.DuplicationValue >= e.Random.Draw(1, e.Params.DuplicationResolution);
    } else if (e.Params.DuplicationType == 1) {
      const std::uint64_t processed = outgoing ? e.Counters.OutProcessed : e.Counters.InProcessed;
      duplicate = e.Params.DuplicationValue > 0 && processed % static_cast<std::uint64_t>(e.Params.DuplicationValue) == 0;
    } else {
      ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
    }
  }
  if (duplicate) Count(e.Counters.InDuplicated, e.Counters.OutDuplicated, outgoing);
  return duplicate;
}

bool DecideReordering(TEngine& e, const TFrameRef& frame, TForwardRoute route) {
  const bool outgoing = IsOutgoing(*frame.Packet);
  std::int32_t gap;
  {
    platform::ScopedLock params(e.ParamsLock);
    if (!e.Params.ReorderingEnabled || e.Params.ReorderingValue < e.Random.Draw(1, e.Params.ReorderingResolution)) return false;
    gap = e.Params.ReorderingGap;
  }
  TBufferQueue& queue = ReorderQueue(e, outgoing);
  // A full reorder queue cannot hold one more: the frame goes on in order rather than being lost.
  if (queue.Full()) return false;
  queue.Enqueue(*frame.Packet, frame.Adapter, route, gap);
  Count(e.Counters.InReordered, e.Counters.OutReordered, outgoing);
  return true;
}

void RefillCredit(TEngine& e, int periodMs) {
  {
    platform::ScopedLock rateGuard(e.RateLock);
    const auto refill = [periodMs](double& credit, std::int32_t rate) {
      if (rate == 0) return;
      const double increment = rate / (1000.0 / periodMs);
      // Below 1514 bytes per second a one-second bucket could never pass a full-size frame.
      const double cap = rate > 1513 ? rate : 1514;
      credit = std::min(credit + increment, cap);
    };
    refill(e.Counters.InCredit, e.Counters.RateIn);
    refill(e.Counters.OutCredit, e.Counters.RateOut);
  }
  e.TokensEvent.Set();
}

void DrainShaperQueues(TEngine& e) {
  platform::ScopedLock rate(e.RateLock);
  if (!e.ShaperQueueIn) return;
  TBufferQueueItem item;
  for (bool outgoing : {false, true}) {
    TBufferQueue& queue = ShaperQueue(e, outgoing);
    // The frame consumes the credit itself (in Schedule or at Release) before the next look.
    while (!queue.Empty() && Credit(e, outgoing) > 0) {
      if (Credit(e, outgoing) - queue.Head().Packet.Length < 0) break;
      queue.Dequeue(item);
      Schedule(e, {item.Adapter, &item.Packet}, item.Route);
    }
  }
}

std::optional<platform::Clock::Monotonic::time_point> ReleaseLatencyQueue(TEngine& e) {
  platform::ScopedLock rate(e.RateLock);
  platform::ScopedLock latency(e.LatencyLock);
  while (!e.LatencyQueue.empty()) {
    TLatencySimulationQueueItem& head = e.LatencyQueue.front();
    const auto due = head.Due();
    if (e.Clock().Now() < due) return due;
    TLatencySimulationQueueItem item = std::move(head);
    e.LatencyQueue.pop_front();
    Impair(e, {item.Adapter, item.Packet.get()}, item.Route, item.Delay);
  }
  return std::nullopt;
}

void AdvanceBerClock(TEngine& e) {
  platform::ScopedLock rate(e.RateLock);
  e.Counters.BerAllowed = 0;
  e.Counters.BerDone = 0;
  ++e.Counters.BerSeconds;
}

}  // namespace engine
