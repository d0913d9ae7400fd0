#pragma once

#include <cstdint>

#include "selection/Groups.h"
#include "selection/PortBlocking.h"
#include "selection/TrafficFilter.h"

namespace engine {

// Every impairment setting the engine reads per frame. One instance lives in the engine, guarded
// by ParamsLock; ApplySettings fills it from the window's settings value.
struct TEmulationParams {
  std::uint8_t Direction = 0;  // 0 incoming only, 1 outgoing only, 2 both
  selection::TTrafficFilter Filter;

  bool LatencyEnabled = false;
  std::int32_t LatencyImpact = 0;  // percent of frames that get a delay
  std::uint8_t LatencyKind = 0;    // 0 fixed, 1 random
  std::int32_t DelayFrom = 0;      // ms
  std::int32_t DelayTo = 0;        // ms
  double LatencyCorrelation = 0;   // weight of the previous delay, 0 .. 0.95

  bool LossEnabled = false;
  std::int32_t LossBurstLo = 0;
  std::int32_t LossBurstHi = 0;
  std::int32_t LossBurstLeft = 0;  // frames still to be lost in the current burst
  std::uint8_t LossType = 0;       // 0 percentage, 1 fixed number
  std::int32_t LossValue = 0;

  bool DuplicationEnabled = false;
  std::uint8_t DuplicationType = 0;
  std::int32_t DuplicationValue = 0;

  bool ReorderingEnabled = false;
  std::int32_t ReorderingValue = 0;
  std::int32_t ReorderingGap = 0;

  bool CorruptionEnabled = false;
  std::uint8_t CorruptionMode = 0;  // 0 percentage, 1 bit error rate, 2 bit error ratio
  std::int32_t CorruptionValue = 0;
  std::int32_t BerCount = 0;
  std::uint8_t BerUnit = 0;  // 0 per second, 1 per minute, 2 per hour
  double BerRatio = 0;

  selection::TPortBlocking PortBlocking;
  selection::TGroupList Groups;  // the live address groups that Filter.Groups refers to

  // The values that stand for 100 % (program-wide preferences, copied in by every apply).
  std::int32_t LossResolution = 1000;
  std::int32_t DuplicationResolution = 1000;
  std::int32_t ReorderingResolution = 1000;
};

inline constexpr std::int32_t kCorruptionResolution = 1000;

// Shaper limits and credits and the per-direction counters, guarded by RateLock and zeroed at
// each Start. "In" frames were received from the adapter, "Out" frames were sent by the host.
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
  std::uint64_t BerBits = 0;
  std::uint32_t BerAllowed = 0;
  std::int32_t BerDone = 0;
  std::uint32_t BerSeconds = 0;
  // Frames the daemon dropped on the run's adapters since the start, before the engine saw them
  // (its buffers full); no direction is known. Kept by TEngineController once a second.
  std::uint64_t DaemonDropped = 0;
};

}  // namespace engine
