#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SystemError.h"

namespace config {

// A rate text that the parser rejects; the message is shown to the user as it stands.
class EShapingRateFormat : public platform::Error {
 public:
  using platform::Error::Error;
};

// Name of the entry that lifts both limits; also the word that stands for a 0 limit in rate texts.
inline constexpr std::string_view kUnlimitedRateName = "Unlimited";
// Bounds of a non-zero limit, in bits per second.
inline constexpr std::int32_t kMinRate = 1200;
inline constexpr std::int32_t kMaxRate = 1000000000;

// Reads "value" or "incoming:outgoing", each value a decimal integer within kMinRate..kMaxRate or
// "Unlimited" in any letter case (0). Both outputs are left untouched when it throws.
void ParseRateText(std::string_view text, std::int32_t& incoming, std::int32_t& outgoing);

// One named speed limit, in bits per second; 0 means that direction is not limited. A plain value
// copied freely: the table, the dialogs and the profiles each hold their own copies.
struct TShapingRate {
  std::string Name;
  std::int32_t Incoming = 0;
  std::int32_t Outgoing = 0;

  TShapingRate() = default;
  // Keeps the name exactly as given (blanks included); throws EShapingRateFormat on a bad text.
  TShapingRate(std::string name, std::string_view rateText);

  bool operator==(const TShapingRate&) const = default;
};

// A quotient and its unit as the window shows them: "%.2f" below 10, "%.1f" below 100, else
// "%.0f", chosen from the unrounded quotient; the decimal separator follows LC_NUMERIC.
std::string ScaledText(double quotient, const char* unit);

// The text a user edits and a profile stores: "64000", "30000:60000", "Unlimited:64000".
std::string RateToText(const TShapingRate& rate);
// The text the rates list shows: "64.0 kbit/s", "30.0 kbit/s : 60.0 kbit/s", "Unlimited".
std::string RateToDisplayText(const TShapingRate& rate);
// A bit rate scaled to bit/s, kbit/s, Mbit/s or Gbit/s with three significant digits; the decimal
// separator follows LC_NUMERIC.
std::string FormatBitRate(std::uint64_t bitsPerSecond);

// The table's order: by Incoming + Outgoing ascending, then by Name ignoring letter case under the
// current LC_CTYPE/LC_COLLATE. Negative, zero or positive, like strcmp.
int CompareRates(const TShapingRate& a, const TShapingRate& b);
// True only for the entry named exactly "Unlimited" (a user's "unlimited" is an ordinary entry).
bool IsUnlimited(const TShapingRate& rate);

// The named rates the user picks from. The main window owns the one instance; the rates dialog
// edits it in place. Names need not be unique. Positions are only meaningful after Sort(), which
// is why the rate box is always filled from a freshly sorted table.
class TShapingRateTable {
 public:
  void Add(const TShapingRate& rate) { items_.push_back(rate); }
  // Throws std::out_of_range when index > Count().
  void Insert(std::size_t index, const TShapingRate& rate);
  // Throws std::out_of_range when index >= Count().
  void Delete(std::size_t index);
  void Clear() noexcept { items_.clear(); }
  std::size_t Count() const noexcept { return items_.size(); }
  const TShapingRate& operator[](std::size_t i) const { return items_[i]; }
  TShapingRate& operator[](std::size_t i) { return items_[i]; }

  // Stable: entries that CompareRates finds equal keep their relative order.
  void Sort();
  // First position whose Name equals name exactly (case-sensitive), or -1.
  int IndexOfName(std::string_view name) const noexcept;
  // Replaces the contents with the built-in list, "Unlimited" last.
  void AddBuiltInRates();

  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  friend bool operator==(const TShapingRateTable&, const TShapingRateTable&) = default;

 private:
  std::vector<TShapingRate> items_;
};

}  // namespace config
