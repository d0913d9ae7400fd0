#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/core/Verdicts.h"
#include "wire/Records.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

// The static filter table that user mode loads into the daemon, and the two caches that keep the
// frame path from walking it for every frame of a connection or of a fragmented datagram.
namespace driver {

// How many entries each cache table can hold: every entry is allocated when the table is made,
// so classification never allocates. A frame that finds its cache table full is still classified,
// just not remembered.
struct CacheSizes {
  std::size_t FlowEntries = 8192;      // each of the IPv4 and IPv6 flow tables
  std::size_t FragmentEntries = 1024;  // each of the IPv4 and IPv6 fragment tables
};

// How long an entry may stay unused (flows) or alive (fragments), in seconds.
inline constexpr std::uint32_t kCacheEntryLifetime = 15;

enum class TableChange { Done, OutOfRange, NoMemory };

// Internal to the table: a listed filter (StaticFilters.cpp), both caches (FilterCaches.h), a frame
// as matching reads it (StaticFilterFrame.h).
struct FilterNode;
class FilterCaches;
struct FilterFrame;

// The ordered filter table, its statistics, the flow cache and the fragment cache; both caches
// start switched off. The table owns its filters; the clock must outlive it.
//
// Classification runs on several threads at once under the table lock held shared and never
// allocates or throws; table changes take it exclusively, so the next frame after a change sees the
// new table, and then flush the flow cache so that every connection is classified again.
// Lock order: the flow lock, the table lock, the fragment lock.
class StaticFilters final : public StaticClassifier {
 public:
  explicit StaticFilters(const platform::Clock& clock = platform::Clock::System(), CacheSizes sizes = {});
  ~StaticFilters() override;
  StaticFilters(const StaticFilters&) = delete;
  StaticFilters& operator=(const StaticFilters&) = delete;

  // The first filter that matches a frame of `adapter` decides: its action (a filter action of 0
  // gives Redirect) and its 0-based index. NoMatch when nothing matched; a matching filter's
  // packet and byte counters for the frame's direction grow by one frame.
  Classification Classify(wire::AdapterHandle adapter, const FrameRef& frame) noexcept override;

  // Replaces the table with copies of the 184-byte records in `records` (a whole number of them,
  // as a StaticFilterTable carries them), counters and reset times included. Without memory for
  // them the table is left empty.
  TableChange Set(std::span<const std::uint8_t> records);
  // Empties the table and both fragment tables, empties the flow cache and switches both caches off.
  void Reset();
  TableChange AddFront(const wire::StaticFilter& filter);
  TableChange AddBack(const wire::StaticFilter& filter);
  // OutOfRange when `index` is at or beyond the count.
  TableChange Remove(std::uint32_t index);
  // The filter takes index `position`; a position equal to the count appends, one beyond fails.
  TableChange Insert(std::uint32_t position, const wire::StaticFilter& filter);

  std::uint32_t Count() const;
  // The adapter each filter names, in table order (0 for a filter of every adapter).
  std::vector<wire::AdapterHandle> NamedAdapters() const EXCLUDES(tableLock_);
  // Writes a StaticFilterTable: the count and, with filters, the records with their current
  // counters. An empty table needs 4 bytes, any other 8 + 184 x count; false when `output` is
  // smaller, and then nothing is written. With `resetStatistics`, each filter's counters are zeroed
  // and its reset time set to now right after it is copied.
  bool Read(std::span<std::uint8_t> output, bool resetStatistics);

  // Switching a cache off leaves its entries in place, unused.
  void EnableFlowCache(bool on) noexcept;
  void EnableFragmentCache(bool on) noexcept;
  void FlushFlowCache() noexcept;

 private:
  std::uint32_t Now() const noexcept;
  std::uint32_t MatchShared(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                            std::int32_t& index) noexcept EXCLUDES(tableLock_);
  std::uint32_t Match(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                      std::int32_t& index) noexcept REQUIRES_SHARED(tableLock_);
  // Without `position`, at the back.
  TableChange Place(const wire::StaticFilter& filter, std::optional<std::uint32_t> position) EXCLUDES(tableLock_);

  const platform::Clock& clock_;
  std::atomic<bool> flowCacheOn_{false};
  std::atomic<bool> fragmentCacheOn_{false};
  const std::unique_ptr<FilterCaches> caches_;
  mutable platform::SharedLock tableLock_;
  std::list<FilterNode> filters_ GUARDED_BY(tableLock_);
  std::atomic<std::size_t> size_{0};  // filters_.size(), changed with it, read without the lock
};

}  // namespace driver
