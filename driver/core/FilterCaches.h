#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "driver/core/FilterCacheKeys.h"
#include "driver/core/FilterCacheTable.h"
#include "driver/core/StaticFilterFrame.h"
#include "driver/core/StaticFilters.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

// The flow cache and the fragment cache of the static filter table, each an IPv4 and an IPv6
// table. The flow path is inline: it runs for every frame with ports while the flow cache is on.
namespace driver {

// Where a fragment leaves the fragment cache.
struct FragmentStep {
  std::optional<std::uint32_t> Action;  // set when the datagram already has one
  bool Opened = false;                  // a first fragment: matching records its result
};

// Lock order: flowLock, then the table lock of StaticFilters, then fragmentLock.
class FilterCaches {
 public:
  explicit FilterCaches(const CacheSizes& sizes);

  // The verdict cached for the frame's connection; on a miss, `match`'s verdict, then cached.
  template <typename Match>
  std::uint32_t ThroughFlows(const FilterFrame& frame, std::uint32_t now, std::int32_t& index, Match match) noexcept
      EXCLUDES(flowLock_) {
    return frame.Net == FilterFrame::Network::Ipv4
               ? ThroughFlowTable(&FilterCaches::flows4_, FlowKeyOf<FlowKey4>(frame), now, index, match)
               : ThroughFlowTable(&FilterCaches::flows6_, FlowKeyOf<FlowKey6>(frame), now, index, match);
  }

  void FlushFlows() noexcept EXCLUDES(flowLock_);

  // For an IPv4 frame or an IPv6 frame with a fragment header, while the fragment cache is on.
  FragmentStep ThroughFragmentTables(const FilterFrame& frame, std::uint32_t now, std::int32_t& index) noexcept
      EXCLUDES(fragmentLock_) {
    if (frame.Fragment == FilterFrame::Part::Whole) return {};
    return ThroughFragmentTable(frame, now, index);
  }

  // The first fragment's match, for the later fragments of its datagram. The entry is looked up
  // again: another thread may have swept or replaced it meanwhile.
  void RecordFragment(const FilterFrame& frame, std::uint32_t action, std::int32_t index) noexcept
      EXCLUDES(fragmentLock_);

  void ClearFragments() noexcept EXCLUDES(fragmentLock_);

 private:
  template <typename Entry, typename Match>
  std::uint32_t ThroughFlowTable(SweptTable<Entry> FilterCaches::*which, const decltype(Entry::Key)& key,
                                 std::uint32_t now, std::int32_t& index, Match match) noexcept EXCLUDES(flowLock_) {
    bool placeholder = false;
    {
      platform::ReaderLock shared(flowLock_);
      if (const Entry* entry = std::as_const(this->*which).Entries.Find(key)) {
        entry->LastUse.store(now, std::memory_order_relaxed);
        index = entry->Index;
        if (entry->Verdict != kNoVerdict) return entry->Verdict;
        placeholder = true;
      }
    }
    if (placeholder) return match();
    platform::ScopedLock exclusive(flowLock_);
    SweptTable<Entry>& table = this->*which;
    const std::uint32_t verdict = match();
    SweepOnceASecond(table, now, [now](const Entry& entry) {
      return now - entry.LastUse.load(std::memory_order_relaxed) > kCacheEntryLifetime;
    });
    const auto [entry, inserted] = table.Entries.Insert(key);
    if (inserted == Inserted::Done) {
      entry->LastUse.store(now, std::memory_order_relaxed);
      entry->Verdict = verdict;
      entry->Index = index;
    }
    return verdict;
  }

  // A fragment's step through its datagram's entry, under the fragment lock.
  FragmentStep ThroughFragmentTable(const FilterFrame& frame, std::uint32_t now, std::int32_t& index) noexcept
      EXCLUDES(fragmentLock_);

  platform::SharedLock flowLock_;
  SweptTable<FlowEntry<FlowKey4>> flows4_ GUARDED_BY(flowLock_);
  SweptTable<FlowEntry<FlowKey6>> flows6_ GUARDED_BY(flowLock_);
  // Classification reaches the fragment tables with the table lock held only shared.
  platform::Lock fragmentLock_;
  SweptTable<FragmentEntry<FragmentKey4>> fragments4_ GUARDED_BY(fragmentLock_);
  SweptTable<FragmentEntry<FragmentKey6>> fragments6_ GUARDED_BY(fragmentLock_);
};

}  // namespace driver
