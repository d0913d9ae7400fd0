#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

// Small text helpers for the parsers of typed-in and stored values. ASCII only on purpose: a
// keyword or a number must not match through a locale's own rules.
namespace platform {

inline bool IsBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view TrimBlanks(std::string_view text) noexcept {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

inline char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The whole text as a decimal integer: an optional "+" or "-", at least one digit, nothing else,
// within the signed 32-bit range.
inline std::optional<std::int32_t> ParseInt32(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One past INT32_MAX so INT32_MIN still fits; any longer run of digits stops here.
  constexpr std::int64_t kLimit = std::int64_t{2147483647} + 1;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace platform
