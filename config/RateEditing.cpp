/*
 * Decides what the rates dialog and its editor do, apart from their widgets: the order in which
 * edit fields are checked, which rows may be edited, the removal prompt, and where the rate box
 * lands after the table changes.
 */
#include "config/RateEditing.h"

#include <cstdint>

#include "platform/Text.h"

namespace config {

TRateEditProblem CheckRateEdit(std::string_view name, std::string_view rateText) {
  if (platform::TrimBlanks(name).empty()) return {TRateEditProblem::Name, std::string(kRateNameMissingText)};
  if (platform::TrimBlanks(rateText).empty()) return {TRateEditProblem::Rate, std::string(kRateTextMissingText)};
  try {
    std::int32_t incoming = 0;
    std::int32_t outgoing = 0;
    // Parsed only to validate; the two values are thrown away, and the parser's own message
    // reaches the user unchanged.
    ParseRateText(rateText, incoming, outgoing);
  } catch (const EShapingRateFormat& e) {
    return {TRateEditProblem::Rate, e.what()};
  }
  return {};
}

bool CanEditRate(const TShapingRateTable& rates, int row) {
  return row >= 0 && static_cast<std::size_t>(row) < rates.Count() &&
         !IsUnlimited(rates[static_cast<std::size_t>(row)]);
}

std::string RemoveRateQuestion(const TShapingRate& rate) { return "Remove '" + rate.Name + "' ?"; }

int RateBoxSelection(const TShapingRateTable& rates, std::string_view remembered) {
  if (rates.Count() == 0) return -1;
  if (const int found = rates.IndexOfName(remembered); found >= 0) return found;
  // Only the exact-case built-in name is found here; a user's "unlimited" does not match.
  if (const int unlimited = rates.IndexOfName(kUnlimitedRateName); unlimited >= 0) return unlimited;
  return 0;
}

}  // namespace config
