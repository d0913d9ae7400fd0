/*
 * Parses and prints named transfer rates and keeps the sortable table of them. ParseRateText turns
 * rate text into a TShapingRate's two limits, each either 0 for Unlimited or a value within
 * kMinRate..kMaxRate. RateToText turns them back into the stored form, and RateToDisplayText turns
 * them into scaled units through FormatBitRate and ScaledText. TShapingRateTable holds copies,
 * orders them with CompareRates and finds entries by exact name. Name order depends on the current
 * LC_CTYPE and LC_COLLATE.
 */
#include "config/ShapingRate.h"

#include "platform/Text.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <stdexcept>
#include <utility>

namespace config {

namespace {

struct TBuiltInRate {
  std::string_view Name;
  std::string_view Text;
};

// Parsed like user input so the built-ins obey the same bounds as everything else.
constexpr TBuiltInRate kBuiltInRates[] = {
    {"14.4 Kbps (modem)", "14400"},
    {"33.6 Kbps (modem)", "33600"},
    {"48.0 Kbps (modem)", "48000"},
    {"56.0 Kbps (modem)", "56000"},
    {"64 Kbps (single channel ISDN)", "64000"},
    {"128 Kbps (dual channel ISDN)", "128000"},
    {"256 Kbps (DSL, Frame Relay)", "256000"},
    {"384 Kbps (DSL)", "384000"},
    {"768 Kbps (DSL)", "768000"},
    {"1.5 Mbps (T1, DSL, Cable modem)", "1500000"},
    {"2 Mbps (DSL, cable modem)", "2000000"},
    {"10 Mbps (DSL, cable modem, LAN)", "10000000"},
    {kUnlimitedRateName, kUnlimitedRateName},
};

// The format message carries the whole text, so a split "in:out" entry is reported as typed, while
// the range message names only the offending half. For example, "800" parses as a number but is
// below 1200 and throws.
std::int32_t ReadRateValue(std::string_view valueText, std::string_view wholeText) {
  const std::string_view value = platform::TrimBlanks(valueText);
  // Checked before the number parse, so "UNLIMITED" yields 0, while a literal "0" fails the range
  // check.
  if (platform::EqualsIgnoringAsciiCase(value, kUnlimitedRateName)) return 0;
  const std::optional<std::int32_t> number = platform::ParseInt32(value);
  if (!number) throw EShapingRateFormat("Invalid rate format: " + std::string(wholeText));
  if (*number < kMinRate || *number > kMaxRate) {
    throw EShapingRateFormat("Invalid rate value: " + std::string(value) + ". Must be between " +
                             std::to_string(kMinRate) + " and " + std::to_string(kMaxRate) + ".");
  }
  return *number;
}

// Zero prints as the word, so the stored text parses back to the same value.
std::string RateValueText(std::int32_t value) {
  return value == 0 ? std::string(kUnlimitedRateName) : std::to_string(value);
}

std::string RateValueDisplayText(std::int32_t value) {
  // Negative limits cannot come out of the parser; shown as their 32-bit pattern if ever set directly.
  if (value == 0) return std::string(kUnlimitedRateName);
  return FormatBitRate(static_cast<std::uint32_t>(value));
}

// Sums wrap like 32-bit machine arithmetic instead of being undefined; limits from the parser never
// come close (2 * kMaxRate fits).
std::int32_t WrappingSum(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t WrappingDifference(std::int32_t a, std::int32_t b) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

// The name lowered character by character in the current LC_CTYPE; nullopt for text that is not
// valid multibyte text there (for instance Latin-1 bytes under a UTF-8 locale).
std::optional<std::wstring> LowerWide(const std::string& text) {
  std::wstring wide;
  wide.reserve(text.size());
  std::mbstate_t state{};
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    wchar_t wc = 0;
    const std::size_t used = std::mbrtowc(&wc, p, left, &state);
    // -1 is an invalid sequence and -2 an incomplete one at the end of the text; either sends the
    // whole comparison to the byte fallback.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      return std::nullopt;
    }
    const std::size_t step = used == 0 ? 1 : used;  // 0 means an embedded NUL, one byte long
    // Lowering before wcscoll is what makes the collation ignore case.
    wide.push_back(static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(wc))));
    p += step;
    left -= step;
  }
  return wide;
}

int CompareBytesIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(platform::AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(platform::AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareNames(const std::string& a, const std::string& b) {
  const std::optional<std::wstring> wa = LowerWide(a);
  const std::optional<std::wstring> wb = LowerWide(b);
  // If either name is not valid multibyte text, both are compared bytewise, so the pair still gets
  // one consistent order.
  if (!wa || !wb) return CompareBytesIgnoringAsciiCase(a, b);
  return std::wcscoll(wa->c_str(), wb->c_str());
}

}  // namespace

void ParseRateText(std::string_view text, std::int32_t& incoming, std::int32_t& outgoing) {
  // "30000:60000" gives 30000 and 60000, "64000" gives 64000 for both, and "Unlimited:64000" gives
  // 0 and 64000.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    const std::int32_t value = ReadRateValue(text, text);
    incoming = value;
    outgoing = value;
    return;
  }
  // Only the first colon splits; a second one stays in the outgoing part and fails there.
  const std::int32_t in = ReadRateValue(text.substr(0, colon), text);
  const std::int32_t out = ReadRateValue(text.substr(colon + 1), text);
  // Both halves are read into locals first; writing incoming before reading outgoing would leave a
  // half-updated pair if the outgoing half threw.
  incoming = in;
  outgoing = out;
}

TShapingRate::TShapingRate(std::string name, std::string_view rateText) : Name(std::move(name)) {
  // A throw from the parser escapes the constructor, so no rate is built from bad text.
  ParseRateText(rateText, Incoming, Outgoing);
}

std::string RateToText(const TShapingRate& rate) {
  // Equal limits collapse to one value, so "64000:64000" is stored back as "64000".
  if (rate.Incoming == rate.Outgoing) return RateValueText(rate.Incoming);
  return RateValueText(rate.Incoming) + ":" + RateValueText(rate.Outgoing);
}

std::string RateToDisplayText(const TShapingRate& rate) {
  if (rate.Incoming == rate.Outgoing) return RateValueDisplayText(rate.Incoming);
  return RateValueDisplayText(rate.Incoming) + " : " + RateValueDisplayText(rate.Outgoing);
}

std::string FormatBitRate(std::uint64_t bitsPerSecond) {
  // Below 1000 the count is printed unscaled, for example "999 bit/s".
  if (bitsPerSecond < 1000) return std::to_string(bitsPerSecond) + " bit/s";

  double quotient = 0;
  const char* unit = nullptr;
  // 64000 becomes "64.0 kbit/s", 1500000 becomes "1.50 Mbit/s", and 1000000000 becomes "1.00
  // Gbit/s".
  if (bitsPerSecond < 1000000) {
    quotient = static_cast<double>(bitsPerSecond) / 1e3;
    unit = "kbit/s";
  } else if (bitsPerSecond < 1000000000) {
    quotient = static_cast<double>(bitsPerSecond) / 1e6;
    unit = "Mbit/s";
  } else {
    quotient = static_cast<double>(bitsPerSecond) / 1e9;
    unit = "Gbit/s";
  }

  // The precision is chosen from the unrounded quotient, so 9999 bit/s prints as "10.00 kbit/s".
  return ScaledText(quotient, unit);
}

std::string ScaledText(double quotient, const char* unit) {
  // snprintf rather than std::format: the decimal separator must follow LC_NUMERIC.
  char buffer[64];
  // Keeps about three significant digits: 3.84 gets two decimals, 38.4 one, and 384 none.
  if (quotient < 10) {
    std::snprintf(buffer, sizeof buffer, "%.2f %s", quotient, unit);
  } else if (quotient < 100) {
    std::snprintf(buffer, sizeof buffer, "%.1f %s", quotient, unit);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.0f %s", quotient, unit);
  }
  return buffer;
}

int CompareRates(const TShapingRate& a, const TShapingRate& b) {
  // Orders by the total of both limits, so Unlimited (0) comes before every limited parsed rate,
  // and "Unlimited:64000" counts as 64000. For parsed rates each sum lies within 0..2000000000, so
  // the difference fits in 32 bits and its sign is exact.
  const std::int32_t bySum =
      WrappingDifference(WrappingSum(a.Incoming, a.Outgoing), WrappingSum(b.Incoming, b.Outgoing));
  if (bySum != 0) return bySum;
  return CompareNames(a.Name, b.Name);
}

bool IsUnlimited(const TShapingRate& rate) { return rate.Name == kUnlimitedRateName; }

void TShapingRateTable::Insert(std::size_t index, const TShapingRate& rate) {
  if (index > items_.size()) throw std::out_of_range("TShapingRateTable::Insert: index out of range");
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), rate);
}

void TShapingRateTable::Delete(std::size_t index) {
  if (index >= items_.size()) throw std::out_of_range("TShapingRateTable::Delete: index out of range");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TShapingRateTable::Sort() {
  // Stability keeps two entries with the same sum and the same name in their insertion order.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const TShapingRate& a, const TShapingRate& b) { return CompareRates(a, b) < 0; });
}

int TShapingRateTable::IndexOfName(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].Name == name) return static_cast<int>(i);
  }
  return -1;
}

void TShapingRateTable::AddBuiltInRates() {
  // Cleared first, so a second call does not duplicate the list. The entries are appended in array
  // order and not sorted; Unlimited, with a sum of 0, moves to the front once Sort runs.
  items_.clear();
  for (const TBuiltInRate& builtIn : kBuiltInRates) {
    // Each built-in goes through the parsing constructor, so a text outside the bounds would throw
    // here.
    items_.emplace_back(std::string(builtIn.Name), builtIn.Text);
  }
}

}  // namespace config
