#pragma once

#include <string>
#include <string_view>

#include "config/ShapingRate.h"

// What the rates dialog and its editor decide, apart from their widgets.
namespace config {

inline constexpr std::string_view kRateNameMissingText = "Please enter a name for transfer rate";
inline constexpr std::string_view kRateTextMissingText = "Please enter a name transfer rate in bps";
inline constexpr int kRateNameMaxLength = 64;

// The editor's first problem: which box to focus and what to tell; Field None when there is none.
struct TRateEditProblem {
  enum TField { None, Name, Rate };
  TField Field = None;
  std::string Message;
};

// In the editor's order: the trimmed name, the trimmed rate text, then the parser's own message.
TRateEditProblem CheckRateEdit(std::string_view name, std::string_view rateText);

// Edit and Remove are offered on a listed row other than the one named exactly "Unlimited".
bool CanEditRate(const TShapingRateTable& rates, int row);

// "Remove '384 Kbps (DSL)' ?"
std::string RemoveRateQuestion(const TShapingRate& rate);

// Where the rate box stands after the table has changed: the first entry named `remembered`, else
// "Unlimited", else the first entry; -1 for an empty table. `rates` must be sorted.
int RateBoxSelection(const TShapingRateTable& rates, std::string_view remembered);

}  // namespace config
