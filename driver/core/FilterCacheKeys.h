#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "driver/core/StaticFilterFrame.h"
#include "wire/Records.h"

// The keys and entries of the flow and fragment caches, and the hashes that place them in a
// CacheTable's buckets.
namespace driver {

// A flow entry with this verdict is only a placeholder: its frames are matched again.
inline constexpr std::uint32_t kNoVerdict = 0xFFFFFFFF;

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

namespace detail {

// Raw memory order: hashes and keys need only consistency, not the numbers' meaning.
inline std::uint16_t Raw16(const std::uint8_t* bytes) noexcept {
  std::uint16_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline std::uint32_t Raw32(const std::uint8_t* bytes) noexcept {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
inline std::uint32_t WordsXor(const std::array<std::uint8_t, 16>& address) noexcept {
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

}  // namespace detail

inline std::uint32_t HashOf(const FlowKey4& key) noexcept {
  using detail::Raw32;
  return Raw32(key.Local.data()) ^ Raw32(key.Remote.data()) ^ key.LocalPort ^ key.RemotePort ^ key.Protocol;
}
inline std::uint32_t HashOf(const FlowKey6& key) noexcept {
  using detail::WordsXor;
  return (WordsXor(key.Local) ^ key.LocalPort ^ key.RemotePort ^ key.Protocol) ^ (WordsXor(key.Remote) << 16);
}
inline std::uint32_t HashOf(const FragmentKey4& key) noexcept {
  using detail::Raw32;
  return Raw32(key.Source.data()) ^ Raw32(key.Destination.data()) ^ key.Protocol ^ key.Identification;
}
inline std::uint32_t HashOf(const FragmentKey6& key) noexcept {
  using detail::WordsXor;
  return (WordsXor(key.Source) ^ key.NextHeader ^ key.Identification) ^ (WordsXor(key.Destination) << 16);
}

// For a frame with ports (FilterFrame::HasPorts).
template <typename Key>
Key FlowKeyOf(const FilterFrame& frame) noexcept {
  using detail::Copy;
  using detail::Raw16;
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

inline FragmentKey4 FragmentKey4Of(const FilterFrame& frame) noexcept {
  return {detail::Copy<4>(frame.Source), detail::Copy<4>(frame.Destination), frame.Protocol,
          static_cast<std::uint16_t>(frame.Identification)};
}
inline FragmentKey6 FragmentKey6Of(const FilterFrame& frame) noexcept {
  return {detail::Copy<16>(frame.Source), detail::Copy<16>(frame.Destination), frame.NextHeader,
          frame.Identification};
}

}  // namespace driver
