/*
 * Copies a settings snapshot into the engine's parameters and counters. ApplySettings holds
 * RateLock for the whole call and also takes ParamsLock for the Params writes, so a frame never
 * sees a half-written section. ApplyFilter takes only ParamsLock. Each section is written only
 * when it is asked for or when `section` is ssAll. A section whose checks fail throws from inside
 * it.
 */
#include "engine/ApplySettings.h"

#include <algorithm>

namespace engine {

void ApplySettings(TEngine& e, TSettingsSection section, const config::TEmulationSettings& s,
                   const config::TShapingRateTable& rates) {
  const bool all = section == ssAll;
  // The list is parsed into a throwaway object before any lock is taken or any engine field is
  // written, so a list that cannot be parsed ends the call with nothing changed.
  if (section == ssPortBlocking) {
    selection::TPortBlocking scratch;
    scratch.SetPortListText(s.Blocking.PortList);
  }
  // RateLock outermost, as everywhere: the rate and the loss burst are run state under it.
  platform::ScopedLock rateGuard(e.RateLock);
  // An index outside the table throws before ParamsLock is taken, so neither the counters nor any
  // Params field has changed at that point.
  if (all || section == ssRate) {
    if (s.RateIndex < 0 || s.RateIndex >= static_cast<int>(rates.Count()))
      throw platform::Error("Unable to set the transfer rate");
    const config::TShapingRate& chosen = rates[static_cast<std::size_t>(s.RateIndex)];
    // Integer division truncates: a rate of 1001 becomes 125.
    e.Counters.RateIn = chosen.Incoming / 8;
    e.Counters.RateOut = chosen.Outgoing / 8;
  }

  // Taken while RateLock is still held, keeping the RateLock-then-ParamsLock order.
  platform::ScopedLock params(e.ParamsLock);
  e.Params.LossResolution = s.LossResolution;
  e.Params.DuplicationResolution = s.DuplicationResolution;
  e.Params.ReorderingResolution = s.ReorderingResolution;
  // Checked and written on every call, whichever section was asked for.
  if (s.Direction < tdIncoming || s.Direction > tdBoth) ENGINE_ASSERT_FAIL("Unable to set the transfer direction", kUnitMainView);
  e.Params.Direction = static_cast<TTrafficDirection>(s.Direction);

  if (all || section == ssLatency) {
    e.Params.LatencyEnabled = s.Latency.Enabled;
    if (s.Latency.Kind != lkFixed && s.Latency.Kind != lkRandom) ENGINE_ASSERT_FAIL("Wrong latency kind", kUnitMainView);
    e.Params.LatencyKind = static_cast<TLatencyKind>(s.Latency.Kind);
    e.Params.DelayFrom = s.Latency.DelayFrom;
    e.Params.DelayTo = s.Latency.DelayTo;
    e.Params.LatencyImpact = s.Latency.Impact;
    // Stored as a fraction: 25 becomes 0.25.
    e.Params.LatencyCorrelation = s.Latency.Correlation / 100.0;
  }
  if (all || section == ssLoss) {
    e.Params.LossEnabled = s.Loss.Enabled;
    e.Params.LossValue = s.Loss.Impact;
    if (s.Loss.Type != amPercentage && s.Loss.Type != amFixedNumber) ENGINE_ASSERT_FAIL("Wrong loss type", kUnitMainView);
    e.Params.LossType = static_cast<TAmountType>(s.Loss.Type);
    // Bounds given in reverse order are swapped: Lo 5 and Hi 2 become 2..5.
    e.Params.LossBurstLo = std::min(s.Loss.BurstLo, s.Loss.BurstHi);
    e.Params.LossBurstHi = std::max(s.Loss.BurstLo, s.Loss.BurstHi);
    // Any burst in progress under the old settings ends here. This is a counter, so it is written
    // under RateLock, not ParamsLock.
    e.Counters.LossBurstLeft = 0;
  }
  if (all || section == ssDuplication) {
    e.Params.DuplicationEnabled = s.Duplication.Enabled;
    e.Params.DuplicationValue = s.Duplication.Impact;
    if (s.Duplication.Type != amPercentage && s.Duplication.Type != amFixedNumber)
      ENGINE_ASSERT_FAIL("Wrong duplication type", kUnitMainView);
    e.Params.DuplicationType = static_cast<TAmountType>(s.Duplication.Type);
  }
  if (all || section == ssReordering) {
    e.Params.ReorderingEnabled = s.Reordering.Enabled;
    e.Params.ReorderingValue = s.Reordering.Impact;
    e.Params.ReorderingGap = s.Reordering.Gap;
  }
  if (all || section == ssCorruption) {
    e.Params.CorruptionEnabled = s.Corruption.Enabled;
    // Each mode writes only its own value fields. The fields of the other modes keep whatever they
    // last held.
    switch (s.Corruption.Type) {
      case config::kCorruptionPercentage:
        e.Params.CorruptionMode = cmPercentage;
        e.Params.CorruptionValue = s.Corruption.Impact;
        break;
      case config::kCorruptionBitErrorRate:
        e.Params.CorruptionMode = cmBitErrorRate;
        // Parsed from the same text field that BerRatioFromText reads in the ratio mode.
        e.Params.BerCount = config::BerCountFromText(s.Corruption.BerValue);
        if (s.Corruption.BerUnit < buPerSecond || s.Corruption.BerUnit > buPerHour)
          ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
        e.Params.BerUnit = static_cast<TBerUnit>(s.Corruption.BerUnit);
        break;
      case config::kCorruptionBitErrorRatio:
        e.Params.CorruptionMode = cmBitErrorRatio;
        e.Params.BerRatio = config::BerRatioFromText(s.Corruption.BerValue);
        break;
      default:
        ENGINE_ASSERT_FAIL("Assertion failure", kUnitMainView);
    }
  }
  if (all || section == ssPortBlocking) {
    e.Params.PortBlocking.Enabled = s.Blocking.Enabled;
    // For ssAll the list is parsed only here, after every other section has already been written.
    e.Params.PortBlocking.SetPortListText(s.Blocking.PortList);
  }
}

void ApplyFilter(TEngine& e, const selection::TTrafficFilter& filter, const selection::TGroupList& groups) {
  platform::ScopedLock params(e.ParamsLock);
  e.Params.Groups = groups;
  e.Params.Filter = filter;
  // Repointed after both copies so the filter uses the engine's group copy, not the caller's list.
  e.Params.Filter.Groups = &e.Params.Groups;
}

}  // namespace engine
