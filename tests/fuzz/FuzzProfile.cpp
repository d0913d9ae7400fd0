// Profile files come from anywhere: any bytes may reach the reader, which may refuse them only with
// platform::Error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Profile.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct State {
  config::TEmulationSettings settings;
  config::TShapingRateTable rates;
  selection::TGroupList groups;
  selection::TTrafficFilter filter;

  State() {
    rates.AddBuiltInRates();
    rates.Sort();
    selection::ResetFilter(filter);
    filter.Groups = &groups;
  }
  config::TProfileState View() { return {settings, rates, filter, groups}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  State first;
  config::TProfileState firstView = first.View();
  try {
    config::ReadProfileDocument(bytes, firstView);
  } catch (const platform::Error&) {
    return 0;
  }

  // Whatever was read must be written in a form that reads back. The first pass may normalise
  // (line ends, duplicate "Unlimited" entries); from then on the document is a fixed point.
  State second;
  config::TProfileState secondView = second.View();
  config::ReadProfileDocument(config::WriteProfileDocument(firstView), secondView);
  const std::string written = config::WriteProfileDocument(secondView);
  State third;
  config::TProfileState thirdView = third.View();
  config::ReadProfileDocument(written, thirdView);
  Check(config::WriteProfileDocument(thirdView) == written);
  Check(third.settings == second.settings);
  Check(third.rates == second.rates);
  Check(third.groups == second.groups);
  return 0;
}
