/*
 * Turns a typed port list into two 65536-bit maps, one for TCP and one for UDP, and tests frames
 * against them. SetPortListText cuts the text into comma-separated items and collects their ranges
 * in PendingRanges. Its destructor sorts, merges and writes them into the maps through
 * TPortList::Add, even when a bad item throws. IsBlocked reads a frame's headers with
 * ParseFrameHeaders and looks up its ports.
 */
#include "selection/PortBlocking.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <array>
#include <bit>
#include <charconv>
#include <string>

#include "platform/SystemError.h"
#include "selection/FrameHeaders.h"

namespace selection {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// A port as typed: an optional sign and decimal digits, nothing else (no blanks). The value must fit
// a 32-bit integer to be an integer at all, and 0..65535 to be a port: "-7" is an integer, out of
// range.
std::uint16_t ParsePort(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::int64_t value = 0;
  // The sign is taken off first so from_chars sees only the digits. The isdigit test then rejects
  // what from_chars alone would take, such as a second sign in "--5". Values too large for 64 bits
  // fail through ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (negative) value = -value;
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) || ec != std::errc() ||
      end != digits.data() + digits.size() || value < INT32_MIN || value > INT32_MAX)
    throw platform::Error("'" + std::string(text) + "' is not a valid integer value");
  if (value < 0 || value > 65535) throw platform::Error(std::to_string(value) + " is out of range");
  return static_cast<std::uint16_t>(value);
}

void FillBits(std::array<std::uint64_t, 1024>& bits, std::uint32_t first, std::uint32_t last) noexcept {
  // Port p is bit p & 63 of word p >> 6. head keeps the bits from first upward in its word and
  // tail those up to last: for 3..5 both lie in word 0, and their overlap is bits 3, 4 and 5.
  const std::uint32_t firstWord = first >> 6, lastWord = last >> 6;
  const std::uint64_t head = ~std::uint64_t{0} << (first & 63);
  const std::uint64_t tail = ~std::uint64_t{0} >> (63 - (last & 63));
  if (firstWord == lastWord) {
    bits[firstWord] |= head & tail;
    return;
  }
  bits[firstWord] |= head;
  for (std::uint32_t word = firstWord + 1; word < lastWord; ++word) bits[word] = ~std::uint64_t{0};
  bits[lastWord] |= tail;
}

}  // namespace

void TPortList::Add(std::uint16_t first, std::uint16_t last, TPortProtoSet set) noexcept {
  if (set & kPortSetTcp) FillBits(tcp_, first, last);
  if (set & kPortSetUdp) FillBits(udp_, first, last);
  if (set != 0) ++count_;
}

void TPortList::Add(std::vector<Range>& ranges, TPortProtoSet set) noexcept {
  if (ranges.empty() || set == 0) return;
  // Sorts the caller's vector in place.
  std::sort(ranges.begin(), ranges.end());
  Range merged = ranges.front();
  for (const Range& range : ranges) {
    // merged.second is promoted to unsigned, so 65535 + 1 does not wrap. Overlapping and adjacent
    // ranges join: 1-5, 6-9 and 20-20 go in as 1-9 and 20.
    if (range.first <= merged.second + 1u) {
      merged.second = std::max(merged.second, range.second);
    } else {
      Add(merged.first, merged.second, set);
      merged = range;
    }
  }
  Add(merged.first, merged.second, set);
  count_ += ranges.size();
}

std::size_t TPortList::size() const noexcept {
  std::size_t listed = 0;
  // A port listed for both protocols counts once.
  for (std::size_t word = 0; word < tcp_.size(); ++word) listed += std::popcount(tcp_[word] | udp_[word]);
  return listed;
}

void TPortList::clear() noexcept {
  tcp_.fill(0);
  udp_.fill(0);
  count_ = 0;
}

std::vector<std::pair<std::uint16_t, TPortProtoSet>> TPortList::Entries() const {
  std::vector<std::pair<std::uint16_t, TPortProtoSet>> entries;
  // The counter is 32-bit because a 16-bit one could never reach 65536, and the loop would not
  // end.
  for (std::uint32_t port = 0; port < 65536; ++port) {
    if (const TPortProtoSet set = Get(static_cast<std::uint16_t>(port))) {
      entries.emplace_back(static_cast<std::uint16_t>(port), set);
    }
  }
  return entries;
}

namespace {

// The items' ranges, one list per protocol, go into the port list when the parse ends, also when
// it ends with an error: a hostile list of many wide ranges then costs no more than a short one.
class PendingRanges {
 public:
  explicit PendingRanges(TPortList& list) : list_(list) {}
  // Also runs while unwinding from a ParsePort error, so the items before the bad one stay in the
  // list.
  ~PendingRanges() {
    list_.Add(tcp_, kPortSetTcp);
    list_.Add(udp_, kPortSetUdp);
  }
  PendingRanges(const PendingRanges&) = delete;
  PendingRanges& operator=(const PendingRanges&) = delete;

  void Add(std::uint32_t first, std::uint32_t last, TPortProtoSet set) {
    const TPortList::Range range{static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
    if (set & kPortSetTcp) tcp_.push_back(range);
    if (set & kPortSetUdp) udp_.push_back(range);
  }

 private:
  TPortList& list_;
  std::vector<TPortList::Range> tcp_, udp_;
};

}  // namespace

void TPortBlocking::SetPortListText(std::string_view text) {
  PortList.clear();
  if (Trim(text).empty()) return;
  PendingRanges pending(PortList);
  for (;;) {
    const std::size_t comma = text.find(',');
    // Blanks are trimmed only around a whole item, so " t80 " is read, but ParsePort refuses "t
    // 80" and "80 - 90".
    std::string_view item = Trim(text.substr(0, comma));

    TPortProtoSet set = kPortSetTcp | kPortSetUdp;
    if (!item.empty() && (item.front() == 't' || item.front() == 'T')) {
      set = kPortSetTcp;
      item.remove_prefix(1);
    } else if (!item.empty() && (item.front() == 'u' || item.front() == 'U')) {
      set = kPortSetUdp;
      item.remove_prefix(1);
    }

    std::uint32_t first, last;
    const std::size_t dash = item.find('-');
    // A lone negative port splits at its dash, so "-7" fails because its empty left side is not an
    // integer, not because it is out of range. An empty item, as in "80,,90", is refused the same
    // way.
    if (dash == std::string_view::npos) {
      first = last = ParsePort(item);
    } else {
      first = ParsePort(item.substr(0, dash));
      last = ParsePort(item.substr(dash + 1));
      if (last < first) throw platform::Error("in ranges from must be less than to");
    }
    pending.Add(first, last, set);

    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

bool TPortBlocking::IsBlocked(const std::uint8_t* frame, std::size_t length) const noexcept {
  if (!Enabled || PortList.empty()) return false;
  const TFrameHeaders h = ParseFrameHeaders(frame, length);
  if (!(h.IsIPv4() || h.IsIPv6()) || !h.HasIpProtocol || !h.HasPorts) return false;

  TPortProtoSet wanted;
  if (h.IpProtocol == kIpProtoTcp)
    wanted = kPortSetTcp;
  else if (h.IpProtocol == kIpProtoUdp)
    wanted = kPortSetUdp;
  else
    return false;

  // The source port's entry decides when there is one, even if it names the other protocol only.
  TPortProtoSet listed = PortList.Get(ReadBE16(frame + h.TransportStart));
  // The destination port is looked up only when the source port is not listed. With "u53, t80", a
  // TCP frame from port 53 to port 80 finds the UDP-only entry for 53 and is not blocked.
  if (listed == 0) listed = PortList.Get(ReadBE16(frame + h.TransportStart + 2));
  return (listed & wanted) != 0;
}

}  // namespace selection
