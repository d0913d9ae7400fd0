#pragma once

#include <cstdint>

#include "config/EmulationSettings.h"
#include "selection/Groups.h"
#include "selection/PortBlocking.h"
#include "selection/TrafficFilter.h"

namespace engine {

// The choices the settings make, named as the window's controls name them.
enum TTrafficDirection : std::uint8_t { tdIncoming = 0, tdOutgoing = 1, tdBoth = 2 };
enum TLatencyKind : std::uint8_t { lkFixed = 0, lkRandom = 1 };
enum TAmountType : std::uint8_t { amPercentage = 0, amFixedNumber = 1 };
enum TCorruptionMode : std::uint8_t { cmPercentage = 0, cmBitErrorRate = 1, cmBitErrorRatio = 2 };
enum TBerUnit : std::uint8_t { buPerSecond = 0, buPerMinute = 1, buPerHour = 2 };

static_assert(tdIncoming == config::kDirectionIncoming && tdOutgoing == config::kDirectionOutgoing &&
              tdBoth == config::kDirectionBoth);
static_assert(lkFixed == config::kLatencyFixed && lkRandom == config::kLatencyRandom);
static_assert(amPercentage == config::kAmountPercentage && amFixedNumber == config::kAmountFixedNumber);
static_assert(cmPercentage == config::kCorruptionPercentage && cmBitErrorRate == config::kCorruptionBitErrorRate &&
              cmBitErrorRatio == config::kCorruptionBitErrorRatio);
static_assert(buPerSecond == config::kBerPerSecond && buPerMinute == config::kBerPerMinute &&
              buPerHour == config::kBerPerHour);

// The plain settings one frame's decisions read. A frame takes one copy of them, inside
// ParamsLock, when it enters the pipeline (or leaves a queue), and decides everything from that
// copy, so a change the window makes meanwhile applies from the next frame on, never half-way.
struct TFrameSettings {
  TTrafficDirection Direction = tdIncoming;

  bool LatencyEnabled = false;
  std::int32_t LatencyImpact = 0;  // percent of frames that get a delay
  TLatencyKind LatencyKind = lkFixed;
  std::int32_t DelayFrom = 0;     // ms
  std::int32_t DelayTo = 0;       // ms
  double LatencyCorrelation = 0;  // weight of the previous delay, 0 .. 0.95

  bool LossEnabled = false;
  std::int32_t LossBurstLo = 0;
  std::int32_t LossBurstHi = 0;
  TAmountType LossType = amPercentage;
  std::int32_t LossValue = 0;

  bool DuplicationEnabled = false;
  TAmountType DuplicationType = amPercentage;
  std::int32_t DuplicationValue = 0;

  bool ReorderingEnabled = false;
  std::int32_t ReorderingValue = 0;
  std::int32_t ReorderingGap = 0;

  bool CorruptionEnabled = false;
  TCorruptionMode CorruptionMode = cmPercentage;
  std::int32_t CorruptionValue = 0;
  std::int32_t BerCount = 0;
  TBerUnit BerUnit = buPerSecond;
  double BerRatio = 0;

  // The values that stand for 100 % (program-wide preferences, copied in by every apply).
  std::int32_t LossResolution = 1000;
  std::int32_t DuplicationResolution = 1000;
  std::int32_t ReorderingResolution = 1000;
};

// Every impairment setting the engine reads per frame. One instance lives in the engine, guarded
// by ParamsLock; ApplySettings fills it from the window's settings value, ApplyFilter the filter
// and groups. The filter and the port list are consulted in place, inside ParamsLock.
struct TEmulationParams : TFrameSettings {
  selection::TTrafficFilter Filter;
  selection::TPortBlocking PortBlocking;
  selection::TGroupList Groups;  // the address groups that Filter.Groups refers to
};

inline constexpr std::int32_t kCorruptionResolution = 1000;

// Shaper limits and credits, the per-direction counters and the decisions' running state (burst,
// previous delay, bit-error clock), guarded by RateLock and zeroed at each Start. "In" frames were received from the adapter, "Out" frames were sent by the host.
struct TEngineCounters {
  std::int32_t RateIn = 0;  // bytes per second, 0 = unlimited
  std::int32_t RateOut = 0;
  std::uint64_t InProcessed = 0, OutProcessed = 0;
  std::uint64_t InReleasedPackets = 0, OutReleasedPackets = 0;
  std::uint64_t InReleasedBytes = 0, OutReleasedBytes = 0;
  std::uint64_t InDropped = 0, OutDropped = 0;
  std::uint64_t InDelayed = 0, OutDelayed = 0;
  std::uint64_t InDuplicated = 0, OutDuplicated = 0;
  std::uint64_t InReordered = 0, OutReordered = 0;
  std::uint64_t InCorrupted = 0, OutCorrupted = 0;
  double InCredit = 0, OutCredit = 0;  // bytes
  std::int32_t PreviousDelay = 0;      // ms, shared by both directions
  std::int32_t LossBurstLeft = 0;      // frames still to be lost in the current burst
  std::uint64_t BerBits = 0;
  std::uint32_t BerAllowed = 0;
  std::int32_t BerDone = 0;
  std::uint32_t BerSeconds = 0;
  // Frames the daemon dropped on the run's adapters since the start, before the engine saw them
  // (its buffers full); no direction is known. Kept by TEngineController once a second.
  std::uint64_t DaemonDropped = 0;
};

}  // namespace engine
