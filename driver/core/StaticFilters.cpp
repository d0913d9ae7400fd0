#include "driver/core/StaticFilters.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "driver/core/RecordBytes.h"

namespace driver {

namespace {

using wire::StaticFilter;

constexpr std::int64_t kUnixSecondsAt1980 = 315532800;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kIpv6FragmentHeader = 8;
constexpr std::uint16_t kTypeIpv4 = 0x0800;
constexpr std::uint16_t kTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kProtocolIcmpv6 = 58;
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;
// A flow entry with this verdict is only a placeholder: its frames are matched again.
constexpr std::uint32_t kNoVerdict = 0xFFFFFFFF;
constexpr std::size_t kBuckets = 256;
constexpr std::int32_t kNone = -1;

std::uint16_t Be16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}
std::uint32_t Be32(const std::uint8_t* bytes) noexcept {
  return std::uint32_t{Be16(bytes)} << 16 | Be16(bytes + 2);
}
// Raw memory order: hashes and keys need only consistency, not the numbers' meaning.
std::uint16_t Raw16(const std::uint8_t* bytes) noexcept {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
std::uint32_t Raw32(const std::uint8_t* bytes) noexcept {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
std::uint32_t WordsXor(const std::array<std::uint8_t, 16>& address) noexcept {
  std::uint32_t hash = 0;
  for (std::size_t at = 0; at < address.size(); at += 2) hash ^= Raw16(address.data() + at);
  return hash;
}

template <std::size_t N>
std::array<std::uint8_t, N> Copy(const std::uint8_t* bytes) noexcept {
  std::array<std::uint8_t, N> copy;
  std::memcpy(copy.data(), bytes, N);
  return copy;
}

// Each cache table has 256 buckets; a bucket's chain runs in descending key order, so a lookup
// stops at the first smaller key. Entries come from a free list filled when the table is made.
enum class Inserted { Done, Present, NoMemory };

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

// Flow keys are seen from this host: for an outgoing frame the source is local.
struct FlowKey4 {
  std::array<std::uint8_t, 4> Local;
  std::array<std::uint8_t, 4> Remote;
  std::uint16_t LocalPort;
  std::uint16_t RemotePort;
  std::uint8_t Protocol;
  auto operator<=>(const FlowKey4&) const = default;
};

struct FlowKey6 {
  std::array<std::uint8_t, 16> Local;
  std::array<std::uint8_t, 16> Remote;
  std::uint16_t LocalPort;
  std::uint16_t RemotePort;
  std::uint8_t Protocol;
  auto operator<=>(const FlowKey6&) const = default;
};

template <typename K>
struct FlowEntry {
  K Key{};
  // Stamped by lookups that hold the flow lock only shared.
  mutable std::atomic<std::uint32_t> LastUse{0};
  std::uint32_t Verdict = 0;
  std::int32_t Index = -1;
};

struct FragmentKey4 {
  std::array<std::uint8_t, 4> Source;
  std::array<std::uint8_t, 4> Destination;
  std::uint8_t Protocol;
  std::uint16_t Identification;
  auto operator<=>(const FragmentKey4&) const = default;
};

struct FragmentKey6 {
  std::array<std::uint8_t, 16> Source;
  std::array<std::uint8_t, 16> Destination;
  std::uint8_t NextHeader;  // the IPv6 header's own
  std::uint32_t Identification;
  auto operator<=>(const FragmentKey6&) const = default;
};

template <typename K>
struct FragmentEntry {
  K Key{};
  std::uint32_t Action = 0;  // 0 until the first fragment has been matched
  std::int32_t Index = 0;
  std::uint32_t Created = 0;
};

std::uint32_t HashOf(const FlowKey4& key) noexcept {
  return Raw32(key.Local.data()) ^ Raw32(key.Remote.data()) ^ key.LocalPort ^ key.RemotePort ^ key.Protocol;
}
std::uint32_t HashOf(const FlowKey6& key) noexcept {
  return (WordsXor(key.Local) ^ key.LocalPort ^ key.RemotePort ^ key.Protocol) ^ (WordsXor(key.Remote) << 16);
}
std::uint32_t HashOf(const FragmentKey4& key) noexcept {
  return Raw32(key.Source.data()) ^ Raw32(key.Destination.data()) ^ key.Protocol ^ key.Identification;
}
std::uint32_t HashOf(const FragmentKey6& key) noexcept {
  return (WordsXor(key.Source) ^ key.NextHeader ^ key.Identification) ^ (WordsXor(key.Destination) << 16);
}

}  // namespace

// What matching reads of a frame. Pointers point into the packet's frame bytes.
struct FilterFrame {
  enum class Network : std::uint8_t { Other, Ipv4, Ipv6 };
  enum class Transport : std::uint8_t { None, Tcp, Udp, Icmp };
  enum class Part : std::uint8_t { Whole, First, Middle, Last };

  const std::uint8_t* Bytes = nullptr;
  std::size_t Length = 0;
  std::uint32_t Direction = 0;
  bool HasType = false;
  std::uint16_t Type = 0;
  Network Net = Network::Other;
  const std::uint8_t* Source = nullptr;  // 4 or 16 bytes
  const std::uint8_t* Destination = nullptr;
  std::uint8_t Protocol = 0;    // IPv4's, or the one the IPv6 walk ends on
  std::uint8_t NextHeader = 0;  // the IPv6 header's own
  Transport Layer4 = Transport::None;
  std::size_t TransportAt = 0;
  Part Fragment = Part::Whole;
  std::uint32_t Identification = 0;

  bool HasPorts() const noexcept { return Layer4 == Transport::Tcp || Layer4 == Transport::Udp; }
  const std::uint8_t* TransportHeader() const noexcept { return Bytes + TransportAt; }
};

struct FilterNode {
  explicit FilterNode(const StaticFilter& record)
      : Record(record),
        ResetTime(record.ResetTime),
        IncomingPackets(record.IncomingPackets),
        IncomingBytes(record.IncomingBytes),
        OutgoingPackets(record.OutgoingPackets),
        OutgoingBytes(record.OutgoingBytes) {}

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

  const StaticFilter Record;  // its counters and reset time are those it was given
  std::atomic<std::uint32_t> ResetTime;
  std::atomic<std::uint64_t> IncomingPackets;
  std::atomic<std::uint64_t> IncomingBytes;
  std::atomic<std::uint64_t> OutgoingPackets;
  std::atomic<std::uint64_t> OutgoingBytes;
};

namespace {

using Frame = FilterFrame;

// Only a header that is there whole counts: a cut-off one is no header.
void FindTransport(Frame& frame, std::size_t at, std::uint8_t protocol, std::uint8_t icmp) noexcept {
  if (at > frame.Length) return;
  const std::size_t room = frame.Length - at;
  if (protocol == kProtocolTcp && room >= 20) {
    frame.Layer4 = Frame::Transport::Tcp;
  } else if (protocol == kProtocolUdp && room >= 8) {
    frame.Layer4 = Frame::Transport::Udp;
  } else if (protocol == icmp && room >= 4) {
    frame.Layer4 = Frame::Transport::Icmp;
  } else {
    return;
  }
  frame.TransportAt = at;
}

void ParseIpv4(Frame& frame) noexcept {
  if (frame.Length < kEthernetHeader + kIpv4Header) return;
  const std::uint8_t* header = frame.Bytes + kEthernetHeader;
  frame.Net = Frame::Network::Ipv4;
  frame.Source = header + 12;
  frame.Destination = header + 16;
  frame.Protocol = header[9];
  frame.Identification = Be16(header + 4);
  const std::uint16_t flagsOffset = Be16(header + 6);
  const bool more = (flagsOffset & 0x2000) != 0;
  const bool first = (flagsOffset & 0x1FFF) == 0;
  frame.Fragment = first ? (more ? Frame::Part::First : Frame::Part::Whole)
                         : (more ? Frame::Part::Middle : Frame::Part::Last);
  // A later fragment carries payload where the transport header would be, never ports.
  const std::size_t headerLength = (header[0] & 0x0Fu) * 4u;
  if (first && headerLength >= kIpv4Header) {
    FindTransport(frame, kEthernetHeader + headerLength, frame.Protocol, kProtocolIcmp);
  }
}

void ParseIpv6(Frame& frame) noexcept {
  if (frame.Length < kEthernetHeader + kIpv6Header) return;
  const std::uint8_t* header = frame.Bytes + kEthernetHeader;
  frame.Net = Frame::Network::Ipv6;
  frame.Source = header + 8;
  frame.Destination = header + 24;
  frame.NextHeader = header[6];

  std::uint8_t next = frame.NextHeader;
  std::size_t at = kEthernetHeader + kIpv6Header;
  // Every extension header moves the walk at least 8 bytes on, so it ends within the frame.
  while (at <= frame.Length && frame.Length - at >= 4) {
    const std::uint8_t* extension = frame.Bytes + at;
    if (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
      next = extension[0];
      at += (extension[1] + 1u) * 8u;
      continue;
    }
    if (next == kFragment) {
      if (frame.Length - at < kIpv6FragmentHeader) break;
      const std::uint16_t offsetField = Be16(extension + 2);
      const bool first = (offsetField & 0xFFF8) == 0;
      frame.Fragment = first ? Frame::Part::First
                             : ((offsetField & 0x0001) != 0 ? Frame::Part::Middle : Frame::Part::Last);
      frame.Identification = Be32(extension + 4);
      frame.Protocol = extension[0];
      if (first) FindTransport(frame, at + kIpv6FragmentHeader, frame.Protocol, kProtocolIcmpv6);
      return;
    }
    frame.Protocol = next;
    FindTransport(frame, at, next, kProtocolIcmpv6);
    return;
  }
  frame.Protocol = next;
}

Frame ParseFrame(const wire::PacketBuffer& packet) noexcept {
  Frame frame;
  frame.Bytes = packet.Frame;
  frame.Length = std::min<std::size_t>(packet.Length, wire::kMaxFrameSize);
  frame.Direction = packet.Direction;
  if (frame.Length < kEthernetHeader) return frame;
  frame.HasType = true;
  frame.Type = Be16(frame.Bytes + 12);
  if (frame.Type == kTypeIpv4) ParseIpv4(frame);
  if (frame.Type == kTypeIpv6) ParseIpv6(frame);
  return frame;
}

bool InRange(unsigned value, unsigned start, unsigned end) noexcept { return start <= value && value <= end; }

bool DataLinkMatches(const StaticFilter& filter, const Frame& frame) noexcept {
  if (filter.DataLinkKind != wire::kFilterEthernet) return true;
  const std::uint32_t fields = filter.EthernetFields;
  if ((fields & wire::kFilterEthernetSource) &&
      (frame.Length < 12 || std::memcmp(frame.Bytes + 6, filter.SourceMac, 6) != 0))
    return false;
  if ((fields & wire::kFilterEthernetDestination) &&
      (frame.Length < 6 || std::memcmp(frame.Bytes, filter.DestinationMac, 6) != 0))
    return false;
  if ((fields & wire::kFilterEthernetType) && (!frame.HasType || frame.Type != filter.EtherType)) return false;
  return true;
}

bool SubnetMatches(const std::uint8_t* address, const std::uint8_t* base, const std::uint8_t* mask,
                   std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) {
    if ((address[i] & mask[i]) != (base[i] & mask[i])) return false;
  }
  return true;
}

// Word by word from the first: a word strictly inside its start and end words decides at once,
// one equal to either bound leaves the decision to the next word.
bool Ipv6RangeMatches(const std::uint8_t* address, const std::uint8_t* start, const std::uint8_t* end) noexcept {
  for (std::size_t at = 0; at < 16; at += 2) {
    const unsigned word = Be16(address + at);
    const unsigned low = Be16(start + at);
    const unsigned high = Be16(end + at);
    if (word < low || word > high) return false;
    if (word > low && word < high) return true;
  }
  return true;
}

bool AddressMatches(std::uint32_t kind, const std::uint8_t* address, const std::uint8_t* first,
                    const std::uint8_t* second, std::size_t size) noexcept {
  switch (kind) {
    case wire::kFilterAddressSubnet:
      return SubnetMatches(address, first, second, size);
    case wire::kFilterAddressRange:
      return size == 4 ? InRange(Be32(address), Be32(first), Be32(second)) : Ipv6RangeMatches(address, first, second);
    default:
      return true;
  }
}

template <typename Addresses>
bool AddressesMatch(const Addresses& part, std::uint32_t fields, const Frame& frame, std::size_t size) noexcept {
  if ((fields & wire::kFilterNetworkSource) &&
      !AddressMatches(part.SourceKind, frame.Source, part.SourceAddress, part.SourceMask, size))
    return false;
  if ((fields & wire::kFilterNetworkDestination) &&
      !AddressMatches(part.DestinationKind, frame.Destination, part.DestinationAddress, part.DestinationMask, size))
    return false;
  return !(fields & wire::kFilterNetworkProtocol) || frame.Protocol == part.Protocol;
}

bool NetworkMatches(const StaticFilter& filter, const Frame& frame) noexcept {
  switch (filter.NetworkKind) {
    case wire::kFilterIpv4:
      return frame.Net == Frame::Network::Ipv4 && AddressesMatch(filter.Network.Ipv4, filter.NetworkFields, frame, 4);
    case wire::kFilterIpv6:
      return frame.Net == Frame::Network::Ipv6 && AddressesMatch(filter.Network.Ipv6, filter.NetworkFields, frame, 16);
    default:
      return true;
  }
}

bool TransportMatches(const StaticFilter& filter, const Frame& frame) noexcept {
  const std::uint32_t fields = filter.TransportFields;
  const std::uint8_t* header = frame.TransportHeader();
  switch (filter.TransportKind) {
    case wire::kFilterTcpUdp: {
      if (!frame.HasPorts()) return false;
      const wire::StaticFilterPorts& ports = filter.Transport.Ports;
      if ((fields & wire::kFilterSourcePorts) && !InRange(Be16(header), ports.SourceStart, ports.SourceEnd))
        return false;
      if ((fields & wire::kFilterDestinationPorts) &&
          !InRange(Be16(header + 2), ports.DestinationStart, ports.DestinationEnd))
        return false;
      const bool tcp = frame.Layer4 == Frame::Transport::Tcp;
      return !(tcp && (fields & wire::kFilterTcpFlags)) || header[13] == ports.TcpFlags;
    }
    case wire::kFilterIcmp: {
      if (frame.Layer4 != Frame::Transport::Icmp) return false;
      const wire::StaticFilterIcmp& icmp = filter.Transport.Icmp;
      if ((fields & wire::kFilterIcmpType) && !InRange(header[0], icmp.TypeStart, icmp.TypeEnd)) return false;
      return !(fields & wire::kFilterIcmpCode) || InRange(header[1], icmp.CodeStart, icmp.CodeEnd);
    }
    default:
      return true;
  }
}

bool FilterMatches(const StaticFilter& filter, wire::AdapterHandle adapter, const Frame& frame) noexcept {
  if (filter.Adapter != 0 && filter.Adapter != adapter) return false;
  if ((filter.Directions & frame.Direction) == 0) return false;
  const std::uint32_t layers = filter.Layers;
  return (!(layers & wire::kFilterLayerDataLink) || DataLinkMatches(filter, frame)) &&
         (!(layers & wire::kFilterLayerNetwork) || NetworkMatches(filter, frame)) &&
         (!(layers & wire::kFilterLayerTransport) || TransportMatches(filter, frame));
}

template <typename Key>
Key FlowKeyOf(const Frame& frame) noexcept {
  constexpr std::size_t size = std::tuple_size_v<decltype(Key::Local)>;
  const bool outgoing = frame.Direction == wire::kFilterOutgoing;
  const std::uint8_t* ports = frame.TransportHeader();
  Key key{};
  key.Local = Copy<size>(outgoing ? frame.Source : frame.Destination);
  key.Remote = Copy<size>(outgoing ? frame.Destination : frame.Source);
  key.LocalPort = Raw16(outgoing ? ports : ports + 2);
  key.RemotePort = Raw16(outgoing ? ports + 2 : ports);
  key.Protocol = frame.Protocol;
  return key;
}

FragmentKey4 FragmentKey4Of(const Frame& frame) noexcept {
  return {Copy<4>(frame.Source), Copy<4>(frame.Destination), frame.Protocol,
          static_cast<std::uint16_t>(frame.Identification)};
}
FragmentKey6 FragmentKey6Of(const Frame& frame) noexcept {
  return {Copy<16>(frame.Source), Copy<16>(frame.Destination), frame.NextHeader, frame.Identification};
}

struct FragmentStep {
  std::optional<std::uint32_t> Action;  // set when the datagram already has one
  bool Opened = false;                  // a first fragment: matching records its result
};

template <typename Entry>
FragmentStep ThroughFragments(SweptTable<Entry>& table, const decltype(Entry::Key)& key, Frame::Part part,
                              std::uint32_t now, std::int32_t& index) noexcept {
  SweepOnceASecond(table, now, [now](const Entry& entry) { return now - entry.Created > kCacheEntryLifetime; });
  if (part == Frame::Part::First) {
    const auto [entry, inserted] = table.Entries.Insert(key);
    if (inserted == Inserted::Done) {
      entry->Action = 0;
      entry->Index = 0;
      entry->Created = now;
    }
    return {std::nullopt, entry != nullptr};
  }
  const Entry* entry = table.Entries.Find(key);
  if (entry == nullptr) return {};
  const std::uint32_t action = entry->Action;
  const std::int32_t matched = entry->Index;
  if (part == Frame::Part::Last) table.Entries.Remove(key);
  if (action == 0) return {};
  index = matched;
  return {action, false};
}

}  // namespace

// Lock order: flowLock, then the table lock of StaticFilters, then fragmentLock.
class FilterCaches {
 public:
  explicit FilterCaches(const CacheSizes& sizes)
      : flows4_(sizes.FlowEntries),
        flows6_(sizes.FlowEntries),
        fragments4_(sizes.FragmentEntries),
        fragments6_(sizes.FragmentEntries) {}

  // The verdict cached for the frame's connection; on a miss, `match`'s verdict, then cached.
  template <typename Match>
  std::uint32_t ThroughFlows(const Frame& frame, std::uint32_t now, std::int32_t& index, Match match) noexcept
      EXCLUDES(flowLock_) {
    return frame.Net == Frame::Network::Ipv4
               ? ThroughFlowTable(&FilterCaches::flows4_, FlowKeyOf<FlowKey4>(frame), now, index, match)
               : ThroughFlowTable(&FilterCaches::flows6_, FlowKeyOf<FlowKey6>(frame), now, index, match);
  }

  void FlushFlows() noexcept EXCLUDES(flowLock_) {
    platform::ScopedLock guard(flowLock_);
    flows4_.Entries.Clear();
    flows6_.Entries.Clear();
  }

  // For an IPv4 frame or an IPv6 frame with a fragment header, while the fragment cache is on.
  FragmentStep ThroughFragmentTables(const Frame& frame, std::uint32_t now, std::int32_t& index) noexcept
      EXCLUDES(fragmentLock_) {
    if (frame.Fragment == Frame::Part::Whole) return {};
    platform::ScopedLock guard(fragmentLock_);
    return frame.Net == Frame::Network::Ipv4
               ? ThroughFragments(fragments4_, FragmentKey4Of(frame), frame.Fragment, now, index)
               : ThroughFragments(fragments6_, FragmentKey6Of(frame), frame.Fragment, now, index);
  }

  // The first fragment's match, for the later fragments of its datagram. The entry is looked up
  // again: another thread may have swept or replaced it meanwhile.
  void RecordFragment(const Frame& frame, std::uint32_t action, std::int32_t index) noexcept EXCLUDES(fragmentLock_) {
    platform::ScopedLock guard(fragmentLock_);
    const auto record = [&](auto* entry) {
      if (entry == nullptr) return;
      entry->Action = action;
      entry->Index = index;
    };
    if (frame.Net == Frame::Network::Ipv4) {
      record(fragments4_.Entries.Find(FragmentKey4Of(frame)));
    } else {
      record(fragments6_.Entries.Find(FragmentKey6Of(frame)));
    }
  }

  void ClearFragments() noexcept EXCLUDES(fragmentLock_) {
    platform::ScopedLock guard(fragmentLock_);
    fragments4_.Entries.Clear();
    fragments6_.Entries.Clear();
  }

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

  platform::SharedLock flowLock_;
  SweptTable<FlowEntry<FlowKey4>> flows4_ GUARDED_BY(flowLock_);
  SweptTable<FlowEntry<FlowKey6>> flows6_ GUARDED_BY(flowLock_);
  // Classification reaches the fragment tables with the table lock held only shared.
  platform::Lock fragmentLock_;
  SweptTable<FragmentEntry<FragmentKey4>> fragments4_ GUARDED_BY(fragmentLock_);
  SweptTable<FragmentEntry<FragmentKey6>> fragments6_ GUARDED_BY(fragmentLock_);
};

StaticFilters::StaticFilters(const platform::Clock& clock, CacheSizes sizes)
    : clock_(clock), caches_(std::make_unique<FilterCaches>(sizes)) {}

StaticFilters::~StaticFilters() = default;

std::uint32_t StaticFilters::Now() const noexcept {
  const auto since1970 = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  return static_cast<std::uint32_t>(since1970.count() - kUnixSecondsAt1980);
}

Classification StaticFilters::Classify(wire::AdapterHandle adapter,
                                       const wire::PacketBuffer& packet) noexcept {
  // Without filters every frame gets the same answer: no parse, no lock, no cache entry for it.
  if (size_.load(std::memory_order_acquire) == 0) return {};
  const FilterFrame frame = ParseFrame(packet);
  const bool flowCache = flowCacheOn_.load(std::memory_order_acquire);
  const bool fragmentCache = fragmentCacheOn_.load(std::memory_order_acquire);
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
      return index >= 0 ? Classification{FilterAction::Redirect, index} : Classification{};
  }
}

std::uint32_t StaticFilters::MatchShared(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                                         std::int32_t& index) noexcept {
  platform::ReaderLock guard(tableLock_);
  return Match(adapter, frame, now, index);
}

std::uint32_t StaticFilters::Match(wire::AdapterHandle adapter, const FilterFrame& frame, std::uint32_t now,
                                   std::int32_t& index) noexcept {
  if (filters_.empty()) return wire::kFilterRedirect;
  FragmentStep fragment;
  if (fragmentCacheOn_.load(std::memory_order_acquire) &&
      (frame.Net == FilterFrame::Network::Ipv4 || frame.Net == FilterFrame::Network::Ipv6)) {
    fragment = caches_->ThroughFragmentTables(frame, now, index);
    if (fragment.Action) return *fragment.Action;
  }
  std::int32_t position = 0;
  for (FilterNode& node : filters_) {
    if (FilterMatches(node.Record, adapter, frame)) {
      node.Count(frame.Direction, frame.Length);
      index = position;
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
    for (std::size_t at = 0; at + sizeof(StaticFilter) <= records.size(); at += sizeof(StaticFilter)) {
      fresh.emplace_back(LoadField<StaticFilter>(records, at));
    }
  } catch (const std::bad_alloc&) {
    fresh.clear();
    result = TableChange::NoMemory;
  }
  {
    platform::ScopedLock guard(tableLock_);
    filters_.swap(fresh);
    size_.store(filters_.size(), std::memory_order_release);
  }
  FlushFlowCache();
  return result;  // the filters replaced are freed here, outside the lock
}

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
  std::list<FilterNode> node;
  try {
    node.emplace_back(filter);
  } catch (const std::bad_alloc&) {
    return TableChange::NoMemory;
  }
  {
    platform::ScopedLock guard(tableLock_);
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
    removed.splice(removed.begin(), filters_, std::next(filters_.begin(), static_cast<std::ptrdiff_t>(index)));
    size_.store(filters_.size(), std::memory_order_release);
  }
  FlushFlowCache();
  return TableChange::Done;
}

std::uint32_t StaticFilters::Count() const {
  return static_cast<std::uint32_t>(size_.load(std::memory_order_acquire));
}

std::vector<wire::AdapterHandle> StaticFilters::NamedAdapters() const {
  std::vector<wire::AdapterHandle> named;
  platform::ReaderLock guard(tableLock_);
  for (const FilterNode& node : filters_) named.push_back(node.Record.Adapter);
  return named;
}

bool StaticFilters::Read(std::span<std::uint8_t> output, bool resetStatistics) {
  const std::optional<std::uint32_t> resetAt = resetStatistics ? std::optional(Now()) : std::nullopt;
  platform::ReaderLock guard(tableLock_);
  const std::size_t count = filters_.size();
  constexpr std::size_t kRecordsAt = offsetof(wire::StaticFilterTable, Filters);
  const std::size_t needed = count == 0 ? sizeof(std::uint32_t) : kRecordsAt + count * sizeof(StaticFilter);
  if (output.size() < needed) return false;
  StoreField(output, 0, static_cast<std::uint32_t>(count));
  if (count == 0) return true;
  StoreField(output, offsetof(wire::StaticFilterTable, Padding), std::uint32_t{0});
  std::size_t at = kRecordsAt;
  for (FilterNode& node : filters_) {
    StoreField(output, at, node.Snapshot(resetAt));
    at += sizeof(StaticFilter);
  }
  return true;
}

void StaticFilters::EnableFlowCache(bool on) noexcept { flowCacheOn_.store(on, std::memory_order_release); }

void StaticFilters::EnableFragmentCache(bool on) noexcept { fragmentCacheOn_.store(on, std::memory_order_release); }

void StaticFilters::FlushFlowCache() noexcept { caches_->FlushFlows(); }

}  // namespace driver
