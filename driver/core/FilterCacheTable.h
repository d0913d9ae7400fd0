#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// The fixed-size hash table under the flow and fragment caches: every entry is allocated when the
// table is made, so a lookup, an insert or a sweep never allocates. Callers hold its cache's lock.
namespace driver {

enum class Inserted { Done, Present, NoMemory };

// Each cache table has 256 buckets; a bucket's chain runs in descending key order, so a lookup
// stops at the first smaller key. Entries come from a free list filled when the table is made.
// `Entry` has a `Key` member, ordered and equality-comparable, with a HashOf(Key) found beside it.
template <typename Entry>
class CacheTable {
 public:
  using Key = decltype(Entry::Key);

  explicit CacheTable(std::size_t capacity) : nodes_(std::make_unique<Node[]>(capacity)) {
    heads_.fill(kNone);
    for (std::size_t at = capacity; at-- > 0;) Release(static_cast<std::int32_t>(at));
  }

  Entry* Find(const Key& key) noexcept {
    const std::int32_t at = *Link(key);
    return at != kNone && nodes_[at].Item.Key == key ? &nodes_[at].Item : nullptr;
  }
  const Entry* Find(const Key& key) const noexcept { return const_cast<CacheTable*>(this)->Find(key); }

  // The entry for `key`: a fresh one (Done), the one already there (Present), or none.
  std::pair<Entry*, Inserted> Insert(const Key& key) noexcept {
    std::int32_t* link = Link(key);
    if (*link != kNone && nodes_[*link].Item.Key == key) return {&nodes_[*link].Item, Inserted::Present};
    if (free_ == kNone) return {nullptr, Inserted::NoMemory};
    const std::int32_t taken = std::exchange(free_, nodes_[free_].Next);
    nodes_[taken].Item.Key = key;
    nodes_[taken].Next = *link;
    *link = taken;
    return {&nodes_[taken].Item, Inserted::Done};
  }

  bool Remove(const Key& key) noexcept {
    std::int32_t* link = Link(key);
    if (*link == kNone || !(nodes_[*link].Item.Key == key)) return false;
    const std::int32_t gone = std::exchange(*link, nodes_[*link].Next);
    Release(gone);
    return true;
  }

  template <typename Select>
  void Sweep(Select select) noexcept {
    for (std::int32_t& head : heads_) {
      std::int32_t* link = &head;
      while (*link != kNone) {
        const std::int32_t at = *link;
        if (select(nodes_[at].Item)) {
          *link = nodes_[at].Next;
          Release(at);
        } else {
          link = &nodes_[at].Next;
        }
      }
    }
  }

  void Clear() noexcept {
    Sweep([](const Entry&) { return true; });
  }

 private:
  static constexpr std::size_t kBuckets = 256;
  static constexpr std::int32_t kNone = -1;

  struct Node {
    Entry Item;
    std::int32_t Next = kNone;
  };

  // The link that points at `key`'s node, or at the first smaller key where it would go.
  std::int32_t* Link(const Key& key) noexcept {
    std::int32_t* link = &heads_[HashOf(key) % kBuckets];
    while (*link != kNone && nodes_[*link].Item.Key > key) link = &nodes_[*link].Next;
    return link;
  }
  void Release(std::int32_t at) noexcept { nodes_[at].Next = std::exchange(free_, at); }

  std::unique_ptr<Node[]> nodes_;
  std::array<std::int32_t, kBuckets> heads_;
  std::int32_t free_ = kNone;
};

template <typename Entry>
struct SweptTable {
  explicit SweptTable(std::size_t capacity) : Entries(capacity) {}
  CacheTable<Entry> Entries;
  std::uint32_t LastSweep = 0;
};

template <typename Entry, typename Expired>
void SweepOnceASecond(SweptTable<Entry>& table, std::uint32_t now, Expired expired) noexcept {
  if (table.LastSweep == now) return;
  table.LastSweep = now;
  table.Entries.Sweep(expired);
}

}  // namespace driver
