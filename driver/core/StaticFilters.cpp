/*
 * Keeps the ordered static filter table and classifies frames against it, first match wins.
 * Classify parses the frame, may answer through the flow or fragment caches, and otherwise walks
 * the list under a shared lock, counting the match on the node that matched. Every change builds
 * its nodes before taking the exclusive lock, only swaps or splices the list while holding it, and
 * updates the atomic size_. It then flushes the flow cache and frees replaced nodes after the lock
 * is released. size_ lets Classify skip an empty table without locking.
 */
#include "driver/core/StaticFilters.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "driver/core/FilterCaches.h"
#include "driver/core/RecordBytes.h"
#include "driver/core/StaticFilterFrame.h"
#include "driver/core/StaticFilterMatch.h"

namespace driver {

namespace {

using wire::StaticFilter;

// Seconds from the Unix epoch to the start of 1980, the base the filters' reset times count from.
constexpr std::int64_t kUnixSecondsAt1980 = 315532800;

}  // namespace

// One table entry: the filter as given, plus its counters and reset time kept as atomics, so the
// frame path can count without the exclusive lock.
struct FilterNode {
  explicit FilterNode(const StaticFilter& record)
      : Record(record),
        ResetTime(record.ResetTime),
        IncomingPackets(record.IncomingPackets),
        IncomingBytes(record.IncomingBytes),
        OutgoingPackets(record.OutgoingPackets),
        OutgoingBytes(record.OutgoingBytes) {}

  // Only a direction exactly equal to incoming or outgoing is counted; any other value leaves the
  // counters as they are.
  void Count(std::uint32_t direction, std::size_t length) noexcept {
    if (direction == wire::kFilterOutgoing) {
      OutgoingPackets.fetch_add(1, std::memory_order_relaxed);
      OutgoingBytes.fetch_add(length, std::memory_order_relaxed);
    } else if (direction == wire::kFilterIncoming) {
      IncomingPackets.fetch_add(1, std::memory_order_relaxed);
      IncomingBytes.fetch_add(length, std::memory_order_relaxed);
    }
  }

  // As listed, with the counters and the reset time as they are now; with `resetAt`, those are
  // restarted in the same atomic step, so no frame is lost between the copy and the reset.
  StaticFilter Snapshot(std::optional<std::uint32_t> resetAt) noexcept {
    StaticFilter copy = Record;
    if (resetAt) {
      copy.ResetTime = ResetTime.exchange(*resetAt);
      copy.IncomingPackets = IncomingPackets.exchange(0);
      copy.IncomingBytes = IncomingBytes.exchange(0);
      copy.OutgoingPackets = OutgoingPackets.exchange(0);
      copy.OutgoingBytes = OutgoingBytes.exchange(0);
    } else {
      copy.ResetTime = ResetTime.load();
      copy.IncomingPackets = IncomingPackets.load();
      copy.IncomingBytes = IncomingBytes.load();
      copy.OutgoingPackets = OutgoingPackets.load();
      copy.OutgoingBytes = OutgoingBytes.load();
    }
    return copy;
  }

  // Kept unchanged; Snapshot overwrites the copy's counters with the atomics' values.
  const StaticFilter Record;  // its counters and reset time are those it was given
  std::atomic<std::uint32_t> ResetTime;
  std::atomic<std::uint64_t> IncomingPackets;
  std::atomic<std::uint64_t> IncomingBytes;
  std::atomic<std::uint64_t> OutgoingPackets;
  std::atomic<std::uint64_t> OutgoingBytes;
};

StaticFilters::StaticFilters(const platform::Clock& clock, CacheSizes sizes)
    : clock_(clock), caches_(std::make_unique<FilterCaches>(sizes)) {}

StaticFilters::~StaticFilters() = default;

// Example: a wall clock 100 seconds past the start of 1980 gives 100. The result is cut to 32
// bits.
std::uint32_t StaticFilters::Now() const noexcept {
  const auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  return static_cast<std::uint32_t>(since1970.count() - kUnixSecondsAt1980);
}

Classification StaticFilters::Classify(wire::AdapterHandle adapter, const FrameRef& ref) noexcept {
  // Without filters every frame gets the same answer: no parse, no lock, no cache entry for it.
  if (size_.load(std::memory_order_acquire) == 0) return {};
  const FilterFrame frame = ParseFrame(ref.Direction, ref.Bytes);
  const bool flowCache = flowCacheOn_.load(std::memory_order_acquire);
  const bool fragmentCache = fragmentCacheOn_.load(std::memory_order_acquire);
  // The clock is read only when a cache needs a time.
  const std::uint32_t now = flowCache || fragmentCache ? Now() : 0;
  std::int32_t index = -1;
  const std::uint32_t action =
      flowCache && frame.HasPorts()
          ? caches_->ThroughFlows(frame, now, index, [&] { return MatchShared(adapter, frame, now, index); })
          : MatchShared(adapter, frame, now, index);
  switch (action) {
    case wire::kFilterPass:
      return {FilterAction::Pass, index};
    case wire::kFilterDrop:
      return {FilterAction::Drop, index};
    default:
      // No match leaves index at -1 and gives the default Classification. An action that is
      // neither pass nor drop, but did match, is a redirect.
      return index >= 0 ? Classification{FilterAction::Redirect, index} : Classification{};
  }
}

// Takes the shared lock for Match, whether called directly or from the flow cache on a miss.
std::uint32_t StaticFilters::MatchShared(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                                         std::int32_t& index) noexcept {
  platform::ReaderLock guard(tableLock_);
  return Match(adapter, frame, now, index);
}

std::uint32_t StaticFilters::Match(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                                   std::int32_t& index) noexcept {
  // Checked again under the lock, since size_ may have been read before a concurrent change.
  if (filters_.empty()) return wire::kFilterRedirect;
  FragmentStep fragment;
  if (fragmentCacheOn_.load(std::memory_order_acquire) &&
      (frame.Net == FilterFrame::Network::Ipv4 || frame.Net == FilterFrame::Network::Ipv6)) {
    // A later fragment can be answered by the entry its first fragment recorded. Opened means this
    // frame started an entry, so its result is stored below.
    fragment = caches_->ThroughFragmentTables(frame, now, index);
    if (fragment.Action) return *fragment.Action;
  }
  std::int32_t position = 0;
  for (FilterNode& node : filters_) {
    if (FilterMatches(node.Record, adapter, frame)) {
      node.Count(frame.Direction, frame.Length);
      index = position;
      // A filter whose action is 0 redirects.
      const std::uint32_t action = node.Record.Action != 0 ? node.Record.Action : wire::kFilterRedirect;
      if (fragment.Opened) caches_->RecordFragment(frame, action, index);
      return action;
    }
    ++position;
  }
  return wire::kFilterRedirect;
}

TableChange StaticFilters::Set(std::span<const std::uint8_t> records) {
  std::list<FilterNode> fresh;
  TableChange result = TableChange::Done;
  try {
    // Trailing bytes too few for a whole record are ignored.
    for (std::size_t at = 0; at + sizeof(StaticFilter) <= records.size(); at += sizeof(StaticFilter)) {
      fresh.emplace_back(LoadField<StaticFilter>(records, at));
    }
  } catch (const std::bad_alloc&) {
    // On allocation failure the table is emptied, not left as it was, and NoMemory is reported.
    fresh.clear();
    result = TableChange::NoMemory;
  }
  {
    platform::ScopedLock guard(tableLock_);
    filters_.swap(fresh);
    size_.store(filters_.size(), std::memory_order_release);
  }
  // Cached flow verdicts refer to the old table and would otherwise still be returned.
  FlushFlowCache();
  return result;  // the filters replaced are freed here, outside the lock
}

// Also turns both caches off and clears the fragment entries while the table is locked, so no
// fragment answer survives the empty table.
void StaticFilters::Reset() {
  std::list<FilterNode> removed;
  {
    platform::ScopedLock guard(tableLock_);
    filters_.swap(removed);
    size_.store(0, std::memory_order_release);
    fragmentCacheOn_.store(false, std::memory_order_release);
    caches_->ClearFragments();
  }
  flowCacheOn_.store(false, std::memory_order_release);
  FlushFlowCache();
}

TableChange StaticFilters::AddFront(const StaticFilter& filter) { return Place(filter, 0); }

TableChange StaticFilters::AddBack(const StaticFilter& filter) { return Place(filter, std::nullopt); }

TableChange StaticFilters::Insert(std::uint32_t position, const StaticFilter& filter) {
  return Place(filter, position);
}

TableChange StaticFilters::Place(const StaticFilter& filter, std::optional<std::uint32_t> position) {
  // The node is built in its own list, so the splice under the lock allocates nothing.
  std::list<FilterNode> node;
  try {
    node.emplace_back(filter);
  } catch (const std::bad_alloc&) {
    return TableChange::NoMemory;
  }
  {
    platform::ScopedLock guard(tableLock_);
    // nullopt appends. Example: with 3 filters, position 3 appends and position 4 is OutOfRange.
    const std::size_t at = position.value_or(filters_.size());
    if (at > filters_.size()) return TableChange::OutOfRange;
    filters_.splice(std::next(filters_.begin(), static_cast<std::ptrdiff_t>(at)), node);
    size_.store(filters_.size(), std::memory_order_release);
  }
  FlushFlowCache();
  return TableChange::Done;
}

TableChange StaticFilters::Remove(std::uint32_t index) {
  std::list<FilterNode> removed;
  {
    platform::ScopedLock guard(tableLock_);
    if (index >= filters_.size()) return TableChange::OutOfRange;
    // The removed node is moved into a local list, so it is freed after the lock is released.
    removed.splice(removed.begin(), filters_, std::next(filters_.begin(), static_cast<std::ptrdiff_t>(index)));
    size_.store(filters_.size(), std::memory_order_release);
  }
  FlushFlowCache();
  return TableChange::Done;
}

std::uint32_t StaticFilters::Count() const {
  return static_cast<std::uint32_t>(size_.load(std::memory_order_acquire));
}

// In table order, so a Remove index can be looked up in the result before the change.
std::vector<wire::AdapterHandle> StaticFilters::NamedAdapters() const {
  std::vector<wire::AdapterHandle> named;
  platform::ReaderLock guard(tableLock_);
  for (const FilterNode& node : filters_) named.push_back(node.Record.Adapter);
  return named;
}

bool StaticFilters::Read(std::span<std::uint8_t> output, bool resetStatistics) {
  // The reset time is taken once, before locking, and every record reset in this read gets the
  // same value.
  const std::optional<std::uint32_t> resetAt = resetStatistics ? std::optional(Now()) : std::nullopt;
  platform::ReaderLock guard(tableLock_);
  const std::size_t count = filters_.size();
  constexpr std::size_t kRecordsAt = offsetof(wire::StaticFilterTable, Filters);
  // An empty table needs only the 4-byte count; 2 filters need the records' offset plus 2 whole
  // records.
  const std::size_t needed = count == 0 ? sizeof(std::uint32_t) : kRecordsAt + count * sizeof(StaticFilter);
  if (output.size() < needed) return false;
  StoreField(output, 0, static_cast<std::uint32_t>(count));
  if (count == 0) return true;
  // Padding is written only when records follow it.
  StoreField(output, offsetof(wire::StaticFilterTable, Padding), std::uint32_t{0});
  std::size_t at = kRecordsAt;
  // Counters are reset under the shared lock; each reset is an atomic exchange, so concurrent
  // counting is not lost.
  for (FilterNode& node : filters_) {
    StoreField(output, at, node.Snapshot(resetAt));
    at += sizeof(StaticFilter);
  }
  return true;
}

void StaticFilters::EnableFlowCache(bool on) noexcept { flowCacheOn_.store(on, std::memory_order_release); }

void StaticFilters::EnableFragmentCache(bool on) noexcept { fragmentCacheOn_.store(on, std::memory_order_release); }

// Called after every table change so that no cached verdict outlives the table it came from.
void StaticFilters::FlushFlowCache() noexcept { caches_->FlushFlows(); }

}  // namespace driver
