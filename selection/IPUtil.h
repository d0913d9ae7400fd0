#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Network.h"

namespace selection {

enum TAddrType : std::uint8_t { atIPv4 = 0, atIPv6 = 1 };

// An IPv6 address, 16 bytes in network byte order, viewable as bytes, words, dwords or qwords.
struct TIn6_addr {
  union {
    std::uint8_t Bytes[16];
    std::uint16_t Words[8];
    std::uint32_t DWords[4];
    std::uint64_t QWords[2];
  };

  // Order of the 16 bytes read as one unsigned big-endian 128-bit number.
  friend bool operator==(const TIn6_addr& a, const TIn6_addr& b) noexcept {
    return std::memcmp(a.Bytes, b.Bytes, 16) == 0;
  }
  friend std::strong_ordering operator<=>(const TIn6_addr& a, const TIn6_addr& b) noexcept {
    return std::memcmp(a.Bytes, b.Bytes, 16) <=> 0;
  }
  bool IsZero() const noexcept { return QWords[0] == 0 && QWords[1] == 0; }
  // Word i in host order (the words are stored in network order).
  std::uint16_t Word(int i) const noexcept;
  void SetWord(int i, std::uint16_t value) noexcept;
};

// An IPv4 or IPv6 address value. Create clears every byte first, so equal addresses are also
// equal byte for byte (profiles and hash keys may rely on it).
struct TIPAddr {
  TAddrType Ver = atIPv4;
  std::uint8_t Reserved[3] = {0, 0, 0};
  union {
    std::uint32_t V4Addr;  // network byte order: the first octet is the lowest-addressed byte
    TIn6_addr V6Addr;
  };

  TIPAddr() noexcept { Clear(); }
  void Clear() noexcept { std::memset(static_cast<void*>(this), 0, sizeof *this); }
  static TIPAddr Create(std::uint32_t v4NetworkOrder) noexcept;
  static TIPAddr Create(const TIn6_addr& v6) noexcept;

  bool IsIPv4() const noexcept { return Ver == atIPv4; }
  bool IsIPv6() const noexcept { return Ver == atIPv6; }
  // Lo <= this <= Hi, all three of one family; false whenever the families differ.
  bool InRange(const TIPAddr& lo, const TIPAddr& hi) const noexcept;
  // An IPv4 address whose fourth octet is 255; never an IPv6 address.
  bool IsBroadcast() const noexcept;

  friend bool operator==(const TIPAddr& a, const TIPAddr& b) noexcept {
    if (a.Ver != b.Ver) return false;
    return a.Ver == atIPv4 ? a.V4Addr == b.V4Addr : a.V6Addr == b.V6Addr;
  }
  // Numeric order within a family; every IPv4 address is below every IPv6 address.
  friend std::strong_ordering operator<=>(const TIPAddr& a, const TIPAddr& b) noexcept {
    if (a.Ver != b.Ver) return a.Ver <=> b.Ver;
    if (a.Ver == atIPv4) return platform::NetworkToHost32(a.V4Addr) <=> platform::NetworkToHost32(b.V4Addr);
    return a.V6Addr <=> b.V6Addr;
  }
};

// Inline: the filter tests these once or twice for every emulated frame.
inline bool TIPAddr::InRange(const TIPAddr& lo, const TIPAddr& hi) const noexcept {
  if (Ver != lo.Ver || Ver != hi.Ver) return false;
  return lo <= *this && *this <= hi;
}

inline bool TIPAddr::IsBroadcast() const noexcept {
  return Ver == atIPv4 && (platform::NetworkToHost32(V4Addr) & 0xFFu) == 0xFFu;
}

// A hardware address, six bytes in wire order.
struct THWAddr {
  std::array<std::uint8_t, 6> FValue{};

  // Parses with TextToHWAddr, keeping all zeros on failure.
  static THWAddr Create(std::string_view text) noexcept;
  friend bool operator==(const THWAddr&, const THWAddr&) noexcept = default;
};

class TIPAddrList {
 public:
  // Refills the list with the computer's own addresses of the chosen families.
  void GetLocal(bool getIPv4 = true, bool getIPv6 = true);

  void Add(const TIPAddr& addr) { items_.push_back(addr); }
  void Insert(std::size_t index, const TIPAddr& addr) { items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), addr); }
  void Delete(std::size_t index) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index)); }
  void Clear() noexcept { items_.clear(); }
  std::size_t Count() const noexcept { return items_.size(); }
  bool Empty() const noexcept { return items_.empty(); }
  const TIPAddr& operator[](std::size_t i) const { return items_[i]; }
  TIPAddr& operator[](std::size_t i) { return items_[i]; }
  bool Contains(const TIPAddr& addr) const noexcept;
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  friend bool operator==(const TIPAddrList&, const TIPAddrList&) = default;

 private:
  std::vector<TIPAddr> items_;
};

// Text forms, the same everywhere in the program.
std::string IPAddrToText(const TIPAddr& addr);
// The standard inet_addr conversion; a rejected text gives the all-ones value (255.255.255.255).
std::uint32_t TextToIPv4(std::string_view text);
bool IsValidIPv4(std::string_view text);
std::string IPv4ToText(std::uint32_t v4NetworkOrder);
// On failure `addr` holds the words read before the bad group, the rest 0.
bool TextToIn6Addr(std::string_view text, TIn6_addr& addr);
bool IsIPv6Text(std::string_view text);
std::string In6AddrToText(const TIn6_addr& addr);
bool LooksLikeIPv4(std::string_view text) noexcept;
bool LooksLikeIPv6(std::string_view text) noexcept;
// On failure `addr` is all zeros.
bool TextToHWAddr(std::string_view text, THWAddr& addr);
std::string HWAddrToText(const THWAddr& addr);

}  // namespace selection
