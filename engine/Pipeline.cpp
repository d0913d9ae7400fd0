#include "engine/Pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>

#include "engine/SimulatorThread.h"
#include "wire/CaptureStamp.h"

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

// The engine clock of a measured pass is read once: frames of one reader batch were taken from the
// driver together, and frames of one release pass are handed back together. A reader's batch spans
// many turns of RateLock, so its time stays with the thread, and each of its frames begins its
// pass (TFidelityMeasure::BeginPass) unless the measure's pass is already the batch's.
// No time is negative, and no pass has this one: "no batch".
constexpr std::int64_t kNoBatch = -1;
thread_local std::int64_t batchTicks = kNoBatch;

std::int64_t TicksOf(platform::Clock::Monotonic::time_point time) { return time.time_since_epoch().count(); }

bool Measuring(const TEngine& e) { return e.FidelityEnabled.load(std::memory_order_relaxed); }

std::int64_t MicrosecondsBetween(std::int64_t from, std::int64_t to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(platform::Clock::Monotonic::duration(to - from)).count();
}

// Out of line: most runs keep no log, and their frames should not pay for its registers.
[[gnu::noinline]] void LogDecision(TEngine& e, const TFrameStamp& stamp, bool outgoing, std::uint32_t length,
                                   TDecisionFate fate, std::int64_t outTicks) REQUIRES(e.RateLock) {
  if (!e.Decisions || stamp.Sequence == 0) return;
  TDecision d;
  const std::int64_t start = e.Fidelity->StartTicks;
  d.InUs = MicrosecondsBetween(start, stamp.Captured);
  d.OutUs = fate == TDecisionFate::Released ? MicrosecondsBetween(start, outTicks) : -1;
  d.Sequence = stamp.Sequence;
  d.Length = length;
  d.AskedMs = stamp.Asked;
  d.CorruptedBit = stamp.CorruptedBit;
  d.Effects = stamp.Effects;
  d.Outgoing = outgoing;
  d.Fate = fate;
  e.Decisions->Record(d);
}

// A measured frame handed back; inlined where its direction is a constant.
[[gnu::always_inline]] inline void MeasureRelease(TEngine& e, const TFrameStamp& stamp, bool outgoing,
                                                  std::uint32_t length) REQUIRES(e.RateLock) {
  TFidelityMeasure& fidelity = *e.Fidelity;
  fidelity.Released(stamp, outgoing);
  if (e.Decisions) [[unlikely]]
    LogDecision(e, stamp, outgoing, length, TDecisionFate::Released, fidelity.PassTicks);
}

// An enabled impairment's chance for one frame by the settings it is decided under.
double AmountChance(TAmountType type, std::int32_t value, std::int32_t resolution) {
  if (type == amFixedNumber) return value > 0 ? 1.0 / value : 0;
  return resolution > 0 ? std::min(1.0, static_cast<double>(value) / resolution) : 0;
}

}  // namespace

namespace {

thread_local bool batchActive = false;

void FlushStage(TEngine::TForwardStage& stage, TSendThread& sender) {
  sender.EnqueueStaged(stage.Frames.get(), stage.Count);
  stage.Count = 0;
}

// A batch's staged frames of one way, taken out of the engine's stage to be sent by the batch's
// own thread once RateLock is let go.
struct TDirectFrames {
  TSendThread::TDirectClaim Claim;
  int Count = 0;
};

// This thread's spare stage buffers, one per way: a claimed stage's buffer is swapped with one.
thread_local std::unique_ptr<TStagedFrame[]> spareOut, spareIn;

// The stage goes to the driver from this thread when the way's send thread has nothing queued or
// in flight, else to its queue as before.
TDirectFrames HandOver(TEngine::TForwardStage& stage, TSendThread& sender, std::unique_ptr<TStagedFrame[]>& spare) {
  TDirectFrames direct;
  if (stage.Count == 0) return direct;
  direct.Claim = sender.TryClaimDirect();
  if (!direct.Claim.Held()) {
    FlushStage(stage, sender);
    return direct;
  }
  if (!spare) spare.reset(new TStagedFrame[TEngine::TForwardStage::kCapacity]);
  stage.Frames.swap(spare);
  direct.Count = std::exchange(stage.Count, 0);
  return direct;
}

}  // namespace

TForwardBatch::TForwardBatch(TEngine& engine, bool readsFrames) noexcept : engine_(engine) {
  batchActive = true;
  if (readsFrames && (Measuring(engine) || engine.Clock().SharesCaptureClock()))
    batchTicks = TicksOf(engine.Clock().Now());
  TSendThread::DeferWakes(true);
}

TForwardBatch::~TForwardBatch() {
  batchActive = false;
  batchTicks = kNoBatch;
  TDirectFrames out, in;
  {
    platform::ScopedLock rate(engine_.RateLock);
    out = HandOver(engine_.StageOut, engine_.SendOutgoing(), spareOut);
    in = HandOver(engine_.StageIn, engine_.SendIncoming(), spareIn);
  }
  TSendThread::DeferWakes(false);
  engine_.SendOutgoing().FlushWake();
  engine_.SendIncoming().FlushWake();
  // Outside every lock: frames released meanwhile queue behind these and leave after them.
  out.Claim.Send(spareOut.get(), out.Count);
  in.Claim.Send(spareIn.get(), in.Count);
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

TFrameSettings CopyFrameSettings(const TEngine& e) {
  platform::ScopedLock params(e.ParamsLock);
  return e.Params;
}

namespace {

bool DirectionEmulated(TTrafficDirection direction, bool outgoing) {
  return direction == tdBoth || (outgoing ? direction == tdOutgoing : direction == tdIncoming);
}

// Whether the filter's scope leaves the frame to the impairments.
bool InScope(const selection::TTrafficFilter& filter, std::span<const std::uint8_t> frame, bool bothWays,
             const selection::TLocalAddresses& local) {
  if (filter.Scope == selection::fsEverything) return true;
  const bool match = filter.MatchFrame(frame, bothWays, local);
  return filter.Scope == selection::fsOnlyMatching ? match : !match;
}

// Frames may wait in the daemon's queue a while before a reader takes them, but one stamped over a
// second ago was not captured by this daemon run as the engine knows it; such a stamp is ignored.
constexpr std::int64_t kMaxCaptureAgeNs = 1'000'000'000;

// When the frame was captured (the kernel's arrival time as the daemon read it with the frame),
// if its stamp is present, names a time of the engine's clock, and lies between a second ago and
// now. Otherwise none, and the frame's delay
// counts from when the engine handles it (frames of a driver that stamps nothing always do).
std::optional<platform::Clock::Monotonic::time_point> CapturedAt(const TEngine& e, const PacketBuffer& packet) {
  const platform::Clock& clock = e.Clock();
  if (!clock.SharesCaptureClock()) return std::nullopt;
  // A reader's batch read the clock once when it began, after the driver had captured its frames.
  const auto nowTime = batchTicks != kNoBatch
                           ? platform::Clock::Monotonic::time_point(platform::Clock::Monotonic::duration(batchTicks))
                           : clock.Now();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(nowTime.time_since_epoch()).count();
  if (now <= 0) return std::nullopt;
  const auto captured = wire::CaptureStamp(packet, static_cast<std::uint64_t>(now));
  if (!captured || now - static_cast<std::int64_t>(*captured) > kMaxCaptureAgeNs) return std::nullopt;
  return platform::Clock::Monotonic::time_point(
      std::chrono::duration_cast<platform::Clock::Monotonic::duration>(std::chrono::nanoseconds(*captured)));
}

// The most a frame is handed back ahead of its time to make up for the driver's lag: far less than
// the shortest delay (1 ms), so that a lag the driver misjudges cannot move a frame much.
constexpr auto kLongestSendLead = std::chrono::microseconds(500);

struct TSendLeads {
  platform::Clock::Monotonic::duration Busy{};
  platform::Clock::Monotonic::duration Quiet{};
};

// How far ahead of its time a delayed frame is handed back, so that it reaches the wire when it is
// due rather than a path's lag after: the lags the driver measures, on the capture stamps' clock.
// None when the driver measures nothing; the frames then carry no release stamp either.
std::optional<TSendLeads> SendLeads(const TEngine& e) {
  if (!e.Clock().SharesCaptureClock()) return std::nullopt;
  const auto lags = e.Driver().SendLag();
  if (!lags) return std::nullopt;
  const auto lead = [](std::chrono::nanoseconds lag) {
    return std::chrono::duration_cast<platform::Clock::Monotonic::duration>(
        std::clamp<std::chrono::nanoseconds>(lag, std::chrono::nanoseconds(0), kLongestSendLead));
  };
  // Until a quiet frame's lag is known, quiet frames are led as the others.
  return TSendLeads{lead(lags->Busy), lead(lags->Quiet != std::chrono::nanoseconds(0) ? lags->Quiet : lags->Busy)};
}

// What ProcessFrame learns inside ParamsLock, held once per frame.
enum class TEntry { Pass, Blocked, Emulate };

}  // namespace

void ProcessFrame(TEngine& e, const TFrameRef& frame, TForwardRoute route, TSimulatorThread* reporter) {
  try {
    platform::ScopedLock rateGuard(e.RateLock);
    PacketBuffer& packet = *frame.Packet;
    if (packet.Direction != driverapi::PACKET_FLAG_ON_SEND && packet.Direction != driverapi::PACKET_FLAG_ON_RECEIVE)
      ENGINE_ASSERT_FAIL("Unknown device flags received from the driver", kUnitMainView);
    const bool outgoing = IsOutgoing(packet);
    const std::uint32_t length = packet.Length <= driverapi::kMaxFrameSize ? packet.Length : driverapi::kMaxFrameSize;
    packet.Length = length;

    TFrameSettings settings;
    TEntry entry = TEntry::Emulate;
    {
      platform::ScopedLock params(e.ParamsLock);
      settings = e.Params;
      if (!DirectionEmulated(settings.Direction, outgoing) ||
          !InScope(e.Params.Filter, std::span<const std::uint8_t>(packet.Frame, length), settings.Direction == tdBoth,
                   e.LocalAddresses)) {
        entry = TEntry::Pass;
      } else if (e.Params.PortBlocking.IsBlocked(packet.Frame, length)) {
        entry = TEntry::Blocked;
      }
    }
    const bool measuring = Measuring(e);
    if (entry == TEntry::Pass) {
      if (measuring) ++e.Fidelity->Of(outgoing).Passed;
      Forward(e, frame, route);
      return;
    }
    // The fidelity measure counts from the same time as the delay.
    const auto arrival = CapturedAt(e, packet);
    TFrameRef stamped = frame;
    TDirectionMeasure* measure = nullptr;
    if (measuring) {
      TFidelityMeasure& fidelity = *e.Fidelity;
      std::int64_t pass = batchTicks;
      if (pass != fidelity.PassTicks) [[unlikely]] {
        // A frame outside a reader's batch (a test's, say) reads the clock for itself.
        if (pass == kNoBatch) pass = TicksOf(e.Clock().Now());
        fidelity.BeginPass(pass, e.Counters);
      }
      measure = &fidelity.Of(outgoing);
      // Frames come here unstamped: capture fills in what it knows, the rest stays 0.
      stamped.Stamp.Captured = arrival ? TicksOf(*arrival) : pass;
      stamped.Stamp.Sequence = ++measure->LastSequence;
      measure->BytesIn += length;
    }
    WriteCapture(e.CaptureBefore, packet);
    if (entry == TEntry::Blocked) {
      Count(e.Counters.InDropped, e.Counters.OutDropped, outgoing);
      if (measure) {
        ++measure->Blocked;
        LogDecision(e, stamped.Stamp, outgoing, length, TDecisionFate::Blocked, 0);
      }
      return;
    }

    TBufferQueue& queue = ShaperQueue(e, outgoing);
    const std::int32_t rate = outgoing ? e.Counters.RateOut : e.Counters.RateIn;
    if (rate == 0) {
      // Frames still queued from a limited rate leave first, past latency and every impairment.
      TBufferQueueItem item;
      while (!queue.Empty()) {
        queue.Dequeue(item);
        if (measure && item.Stamp.Sequence != 0)
          measure->ShaperWaitUs.Add(static_cast<std::uint64_t>(
              std::max<std::int64_t>(0, MicrosecondsBetween(item.Stamp.Captured, stamped.Stamp.Captured))));
        Release(e, settings, {item.Adapter, &item.Packet, item.Stamp}, item.Route);
      }
      Schedule(e, settings, stamped, route, arrival);
      return;
    }
    if (queue.Empty() && Credit(e, outgoing) >= length) {
      if (measure) measure->ShaperWaitUs.Add(0);
      Schedule(e, settings, stamped, route, arrival);
    } else if (queue.Full()) {
      Count(e.Counters.InDropped, e.Counters.OutDropped, outgoing);
      if (measure) {
        ++measure->QueueFullDrops;
        LogDecision(e, stamped.Stamp, outgoing, length, TDecisionFate::QueueFull, 0);
      }
    } else {
      queue.Enqueue(packet, frame.Adapter, route, 0, stamped.Stamp);
    }
  } catch (const std::exception& error) {
    if (reporter)
      reporter->ReportError(error.what());
    else if (e.ErrorSink())
      e.ErrorSink()(error.what());
  }
}

std::int32_t DecideDelay(const TFrameSettings& s, TEngineCounters& run, TRandom& random, bool outgoing) {
  if (s.LatencyImpact < random.Draw(1, 100)) return 0;
  std::int32_t delay = 0;
  if (s.LatencyKind == lkFixed) {
    delay = s.DelayFrom;
  } else {
    const auto drawn = static_cast<std::int32_t>(random.Draw(s.DelayFrom, s.DelayTo));
    if (s.LatencyCorrelation != 0 && run.PreviousDelay != 0) {
      if (!(s.LatencyCorrelation > 0 && s.LatencyCorrelation < 1)) ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
      // nearbyint rounds halves to even in the default rounding mode.
      delay = static_cast<std::int32_t>(
          std::nearbyint(s.LatencyCorrelation * run.PreviousDelay + (1 - s.LatencyCorrelation) * drawn));
    } else {
      delay = drawn;
    }
  }
  run.PreviousDelay = delay;
  Count(run.InDelayed, run.OutDelayed, outgoing);
  return delay;
}

void Schedule(TEngine& e, const TFrameSettings& s, const TFrameRef& frame, TForwardRoute route,
              std::optional<platform::Clock::Monotonic::time_point> arrival) {
  if (!s.LatencyEnabled) {
    Impair(e, s, frame, route, 0);
    return;
  }
  const bool outgoing = IsOutgoing(*frame.Packet);
  const std::int32_t delay = DecideDelay(s, e.Counters, e.DelayRandom, outgoing);
  TFrameRef stamped = frame;
  stamped.Stamp.Asked = delay;
  TDirectionMeasure* measure = frame.Stamp.Sequence != 0 ? &e.Fidelity->Of(outgoing) : nullptr;
  if (measure) measure->DelayedExpectedPercent += static_cast<std::uint64_t>(std::clamp(s.LatencyImpact, 0, 100));
  // Every frame passes the latency queue while latency is on, so frames leave in arrival order.
  ConsumeCredit(e, outgoing, frame.Packet->Length);
  bool wasEmpty;
  {
    platform::ScopedLock latency(e.LatencyLock);
    wasEmpty = e.LatencyQueue.Empty();
    // A frame due at once behind nobody would leave with the latency thread's next pass anyway:
    // releasing it here keeps the order and saves the copy and the wake-up.
    if (delay == 0 && wasEmpty) {
      Impair(e, s, stamped, route, 0);
      return;
    }
    e.LatencyQueue.Push(*frame.Packet, frame.Adapter, route, arrival ? *arrival : e.Clock().Now(), delay,
                        stamped.Stamp);
    if (measure) ++measure->InLatencyQueue;
  }
  if (wasEmpty) e.LatencyWake.Set();
}

void Impair(TEngine& e, const TFrameSettings& s, const TFrameRef& frame, TForwardRoute route, std::int32_t delay) {
  PacketBuffer& packet = *frame.Packet;
  const bool outgoing = IsOutgoing(packet);
  std::uint32_t sample = (static_cast<std::uint32_t>(delay) & 0xFFFF) << 16;
  Count(e.Counters.InProcessed, e.Counters.OutProcessed, outgoing);
  int copies = 1;
  TFrameRef stamped = frame;
  stamped.Stamp.Asked = delay;
  TDirectionMeasure* measure = frame.Stamp.Sequence != 0 ? &e.Fidelity->Of(outgoing) : nullptr;

  // Each impairment's chance is measured inside its own switch, so one that is off costs a
  // measured frame nothing more than the look at the switch that every frame takes.
  bool lost = false;
  if (s.LossEnabled) {
    if (measure) measure->LossExpected += AmountChance(s.LossType, s.LossValue, s.LossResolution);
    lost = DecideLoss(s, e.Counters, e.Random, packet);
  }
  if (lost) {
    e.Effects.PushEffect(sample | kEffectLost);
    if (measure) {
      stamped.Stamp.Effects = static_cast<std::uint8_t>(kEffectLost);
      LogDecision(e, stamped.Stamp, outgoing, packet.Length, TDecisionFate::Lost, 0);
    }
    return;
  }
  bool corrupt = false;
  if (s.CorruptionEnabled) {
    if (measure) {
      if (s.CorruptionMode == cmPercentage)
        measure->CorruptionExpected += std::min(1.0, static_cast<double>(s.CorruptionValue) / kCorruptionResolution);
      else
        measure->CorruptionByBitErrors = true;
    }
    corrupt = DecideCorruption(s, e.Counters, e.Random, packet);
  }
  if (corrupt) {
    sample |= kEffectCorrupted;
    // Bit 7 and the last byte are never touched: the draws stop one short of their upper bounds.
    const auto bit = e.Random.Draw(0, 7);
    const auto offset = e.Random.Draw(0, static_cast<std::int64_t>(packet.Length) - 1);
    if (packet.Length > 0) {
      packet.Frame[offset] ^= static_cast<std::uint8_t>(1u << bit);
      stamped.Stamp.CorruptedBit = static_cast<std::int32_t>(offset * 8 + bit);
    }
  }
  bool duplicate = false;
  if (s.DuplicationEnabled) {
    if (measure)
      measure->DuplicationExpected += AmountChance(s.DuplicationType, s.DuplicationValue, s.DuplicationResolution);
    duplicate = DecideDuplication(s, e.Counters, e.Random, packet);
  }
  if (duplicate) {
    sample |= kEffectDuplicated;
    copies = 2;
  }
  stamped.Stamp.Effects = static_cast<std::uint8_t>(sample & 0xFF);
  bool held = false;
  if (s.ReorderingEnabled) {
    if (measure) measure->ReorderingExpected += AmountChance(amPercentage, s.ReorderingValue, s.ReorderingResolution);
    // A held frame keeps its stamp in the queue: marked as it will have been when it leaves.
    stamped.Stamp.Effects |= static_cast<std::uint8_t>(kEffectReordered);
    held = DecideReordering(e, s, stamped, route);
    stamped.Stamp.Effects &= static_cast<std::uint8_t>(~kEffectReordered);
  }
  if (held) {
    // Held: it leaves once, later, whatever duplication decided.
    e.Effects.PushEffect(sample | kEffectReordered);
    return;
  }
  e.Effects.PushEffect(sample);
  Release(e, s, stamped, route);
  if (copies == 2) {
    // The copy was neither captured nor decided on its own: it leaves unstamped, so its release
    // neither measures nor logs it again (its bytes still count in the second's rate).
    stamped.Stamp.Sequence = 0;
    Release(e, s, stamped, route);
  }
  ReleaseReordered(e, s, outgoing);
}

void Release(TEngine& e, const TFrameSettings& s, const TFrameRef& frame, TForwardRoute route) {
  const PacketBuffer& packet = *frame.Packet;
  const bool outgoing = IsOutgoing(packet);
  const std::uint32_t length = packet.Length;
  // Measured in each direction's own branch, where the direction is a constant.
  if (outgoing) {
    e.SecondBytesOut.fetch_add(length, std::memory_order_relaxed);
    e.Counters.OutReleasedBytes += length;
    ++e.Counters.OutReleasedPackets;
    if (frame.Stamp.Sequence != 0) MeasureRelease(e, frame.Stamp, true, length);
  } else {
    e.SecondBytesIn.fetch_add(length, std::memory_order_relaxed);
    e.Counters.InReleasedBytes += length;
    ++e.Counters.InReleasedPackets;
    if (frame.Stamp.Sequence != 0) MeasureRelease(e, frame.Stamp, false, length);
  }
  if (!s.LatencyEnabled) ConsumeCredit(e, outgoing, length);
  ReorderQueue(e, outgoing).Tick();
  WriteCapture(e.CaptureAfter, packet);
  Forward(e, frame, route);
}

void ReleaseReordered(TEngine& e, const TFrameSettings& s, bool outgoing) {
  if (e.ReorderQueueIn->Empty() && e.ReorderQueueOut->Empty()) return;
  if (!s.ReorderingEnabled) {
    // Switched off while frames were held: they are discarded, not counted again.
    e.ReorderQueueIn->Clear();
    e.ReorderQueueOut->Clear();
    return;
  }
  TBufferQueue& queue = ReorderQueue(e, outgoing);
  TBufferQueueItem item;
  while (!queue.Empty() && queue.HeadCountdown() <= 0) {
    queue.Dequeue(item);
    Release(e, s, {item.Adapter, &item.Packet, item.Stamp}, item.Route);
  }
}

bool DecideLoss(const TFrameSettings& s, TEngineCounters& run, TRandom& random, const PacketBuffer& packet) {
  if (!s.LossEnabled) return false;
  const bool outgoing = IsOutgoing(packet);
  bool lost = false;
  switch (s.LossType) {
    case amFixedNumber: {
      const std::uint64_t processed = outgoing ? run.OutProcessed : run.InProcessed;
      lost = s.LossValue > 0 && processed % static_cast<std::uint64_t>(s.LossValue) == 0;
      break;
    }
    case amPercentage:
      if (run.LossBurstLeft >= 1) {
        --run.LossBurstLeft;
        lost = true;
      } else {
        // Each burst start costs x frames on average, so starting bursts at this rate keeps the
        // long-run share of lost frames at LossValue / R whatever the burst bounds.
        const double x = std::max(1.0, s.LossBurstLo + (s.LossBurstHi - s.LossBurstLo) / 2.0);
        const double a = s.LossValue / x;
        const auto bound = static_cast<std::uint32_t>(std::llround((s.LossResolution - (x - 1) * a) * 1e6));
        const auto r = random.DrawBelow(bound);
        lost = a * 1e6 > static_cast<double>(r);
        if (lost) run.LossBurstLeft = static_cast<std::int32_t>(random.Draw(s.LossBurstLo - 1, s.LossBurstHi));
      }
      break;
    default:
      ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
  }
  if (lost) Count(run.InDropped, run.OutDropped, outgoing);
  return lost;
}

bool DecideCorruption(const TFrameSettings& s, TEngineCounters& run, TRandom& random, const PacketBuffer& packet) {
  if (!s.CorruptionEnabled) return false;
  bool corrupt = false;
  switch (s.CorruptionMode) {
    case cmPercentage:
      corrupt = s.CorruptionValue >= random.Draw(1, kCorruptionResolution);
      break;
    case cmBitErrorRate: {
      static constexpr std::uint32_t kUnitSeconds[] = {1, 60, 3600};
      const std::uint32_t unit = s.BerUnit <= buPerHour ? kUnitSeconds[s.BerUnit] : 1;
      if (run.BerSeconds != 0)
        run.BerAllowed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(run.BerSeconds) *
                                                    static_cast<std::uint32_t>(std::max(s.BerCount, 0)) / unit);
      if (run.BerDone >= 0 && static_cast<std::uint32_t>(run.BerDone) < run.BerAllowed) {
        ++run.BerDone;
        run.BerSeconds = 0;
        corrupt = true;
      }
      break;
    }
    case cmBitErrorRatio:
      run.BerBits += 8ull * packet.Length;
      if (std::fabs(s.BerRatio) > 1e-12 && 1 / s.BerRatio <= static_cast<double>(run.BerBits)) {
        run.BerBits = 0;
        corrupt = true;
      }
      break;
  }
  if (corrupt) Count(run.InCorrupted, run.OutCorrupted, IsOutgoing(packet));
  return corrupt;
}

bool DecideDuplication(const TFrameSettings& s, TEngineCounters& run, TRandom& random, const PacketBuffer& packet) {
  if (!s.DuplicationEnabled) return false;
  const bool outgoing = IsOutgoing(packet);
  bool duplicate = false;
  switch (s.DuplicationType) {
    case amPercentage:
      duplicate = s.DuplicationValue >= random.Draw(1, s.DuplicationResolution);
      break;
    case amFixedNumber: {
      const std::uint64_t processed = outgoing ? run.OutProcessed : run.InProcessed;
      duplicate = s.DuplicationValue > 0 && processed % static_cast<std::uint64_t>(s.DuplicationValue) == 0;
      break;
    }
    default:
      ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
  }
  if (duplicate) Count(run.InDuplicated, run.OutDuplicated, outgoing);
  return duplicate;
}

bool DecideReordering(TEngine& e, const TFrameSettings& s, const TFrameRef& frame, TForwardRoute route) {
  if (!s.ReorderingEnabled || s.ReorderingValue < e.Random.Draw(1, s.ReorderingResolution)) return false;
  const bool outgoing = IsOutgoing(*frame.Packet);
  TBufferQueue& queue = ReorderQueue(e, outgoing);
  // A full reorder queue cannot hold one more: the frame goes on in order rather than being lost.
  if (queue.Full()) return false;
  queue.Enqueue(*frame.Packet, frame.Adapter, route, s.ReorderingGap, frame.Stamp);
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
  if (!e.ShaperQueueIn || (e.ShaperQueueIn->Empty() && e.ShaperQueueOut->Empty())) return;
  const TFrameSettings settings = CopyFrameSettings(e);
  const bool measuring = Measuring(e);
  if (measuring) e.Fidelity->BeginPass(TicksOf(e.Clock().Now()), e.Counters);
  TBufferQueueItem item;
  for (bool outgoing : {false, true}) {
    TBufferQueue& queue = ShaperQueue(e, outgoing);
    // The frame consumes the credit itself (in Schedule or at Release) before the next look.
    while (!queue.Empty() && Credit(e, outgoing) > 0) {
      if (Credit(e, outgoing) - queue.Head().Packet.Length < 0) break;
      queue.Dequeue(item);
      if (measuring && item.Stamp.Sequence != 0)
        e.Fidelity->Of(outgoing).ShaperWaitUs.Add(static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, MicrosecondsBetween(item.Stamp.Captured, e.Fidelity->PassTicks))));
      Schedule(e, settings, {item.Adapter, &item.Packet, item.Stamp}, item.Route);
    }
  }
}

std::optional<platform::Clock::Monotonic::time_point> ReleaseLatencyQueue(TEngine& e) {
  platform::ScopedLock rate(e.RateLock);
  platform::ScopedLock latency(e.LatencyLock);
  // One copy for the whole pass, taken once a frame is due (most passes find none): frames that
  // fall due together meet the same settings.
  std::optional<TFrameSettings> settings;
  const auto leads = SendLeads(e);
  while (!e.LatencyQueue.Empty()) {
    TLatencySimulationQueueItem& head = e.LatencyQueue.Head();
    // Quiet: it leaves a quiet spell after the last one, even led by the longer lead.
    const bool quiet = leads && (!e.LastRelease || head.Due() - leads->Quiet - *e.LastRelease >= wire::kQuietReleaseGap);
    const auto leadBy = !leads ? platform::Clock::Monotonic::duration{} : quiet ? leads->Quiet : leads->Busy;
    const auto ahead = std::min<platform::Clock::Monotonic::duration>(leadBy, std::chrono::milliseconds(head.Delay));
    const auto due = head.Due() - ahead;
    const auto now = e.Clock().Now();
    if (now < due) return due;
    // Says when it was meant to leave, so that the driver measures the lag the next ones are led by
    // from there: what this thread's own wake-up adds to the way is led by too.
    if (leads) {
      const auto dueNs = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
      wire::StoreStamp(head.Packet, quiet ? wire::kQuietReleaseStampMarker : wire::kReleaseStampMarker,
                       static_cast<std::uint64_t>(dueNs));
      e.LastRelease = due;
    }
    if (!settings) settings = CopyFrameSettings(e);
    if (head.Stamp.Sequence != 0) {
      TFidelityMeasure& fidelity = *e.Fidelity;
      // Handed back ahead of its time by the driver's lag, it counts from when it reaches the
      // driver, as the frames handed back at once count from their hand-over.
      fidelity.BeginPass(TicksOf(now + ahead), e.Counters);
      --fidelity.Of(IsOutgoing(head.Packet)).InLatencyQueue;
    }
    // Impaired in its slot: nothing on the way pushes to this queue, so the slot stays put.
    Impair(e, *settings, {head.Adapter, &head.Packet, head.Stamp}, head.Route, head.Delay);
    e.LatencyQueue.Pop();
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
