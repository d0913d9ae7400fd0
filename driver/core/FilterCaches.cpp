/*
 * Runs fragments through the per-family fragment tables and empties the flow and fragment tables,
 * each under its own lock. A first fragment opens an entry, the caller matches it and hands the
 * result to RecordFragment, and later fragments of the same datagram take that action from the
 * entry until the last one removes it.
 */
#include "driver/core/FilterCaches.h"

namespace driver {

namespace {

template <typename Entry>
FragmentStep ThroughFragments(SweptTable<Entry>& table, const decltype(Entry::Key)& key, FilterFrame::Part part,
                              std::uint32_t now, std::int32_t& index) noexcept {
  // An entry expires once now - Created exceeds kCacheEntryLifetime, however often its datagram's
  // fragments use it.
  SweepOnceASecond(table, now, [now](const Entry& entry) { return now - entry.Created > kCacheEntryLifetime; });
  if (part == FilterFrame::Part::First) {
    const auto [entry, inserted] = table.Entries.Insert(key);
    if (inserted == Inserted::Done) {
      entry->Action = 0;
      entry->Index = 0;
      entry->Created = now;
    }
    // Opened is true for a fresh entry and for one already present, so a repeated first fragment
    // is matched and recorded again; only a full table leaves it false.
    return {std::nullopt, entry != nullptr};
  }
  const Entry* entry = table.Entries.Find(key);
  if (entry == nullptr) return {};
  // Copied before Remove, which puts the node back on the free list.
  const std::uint32_t action = entry->Action;
  const std::int32_t matched = entry->Index;
  if (part == FilterFrame::Part::Last) table.Entries.Remove(key);
  // Action 0 means the first fragment's match has not been recorded yet, so this fragment is
  // matched on its own; a last fragment has still removed the entry.
  if (action == 0) return {};
  index = matched;
  return {action, false};
}

}  // namespace

FilterCaches::FilterCaches(const CacheSizes& sizes)
    : flows4_(sizes.FlowEntries),
      flows6_(sizes.FlowEntries),
      fragments4_(sizes.FragmentEntries),
      fragments6_(sizes.FragmentEntries) {}

void FilterCaches::FlushFlows() noexcept {
  platform::ScopedLock guard(flowLock_);
  flows4_.Entries.Clear();
  flows6_.Entries.Clear();
}

FragmentStep FilterCaches::ThroughFragmentTable(const FilterFrame& frame, std::uint32_t now,
                                                std::int32_t& index) noexcept {
  platform::ScopedLock guard(fragmentLock_);
  return frame.Net == FilterFrame::Network::Ipv4
             ? ThroughFragments(fragments4_, FragmentKey4Of(frame), frame.Fragment, now, index)
             : ThroughFragments(fragments6_, FragmentKey6Of(frame), frame.Fragment, now, index);
}

void FilterCaches::RecordFragment(const FilterFrame& frame, std::uint32_t action, std::int32_t index) noexcept {
  platform::ScopedLock guard(fragmentLock_);
  const auto record = [&](auto* entry) {
    if (entry == nullptr) return;
    entry->Action = action;
    entry->Index = index;
  };
  if (frame.Net == FilterFrame::Network::Ipv4) {
    record(fragments4_.Entries.Find(FragmentKey4Of(frame)));
  } else {
    record(fragments6_.Entries.Find(FragmentKey6Of(frame)));
  }
}

void FilterCaches::ClearFragments() noexcept {
  platform::ScopedLock guard(fragmentLock_);
  fragments4_.Entries.Clear();
  fragments6_.Entries.Clear();
}

}  // namespace driver
