// Rate texts come from the rate editor and from profile files, so any bytes may reach the parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/ShapingRate.h"

namespace {

bool IsValidLimit(std::int32_t bits) {
  return bits == 0 || (bits >= config::kMinRate && bits <= config::kMaxRate);
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int32_t incoming = 0;
  std::int32_t outgoing = 0;
  try {
    config::ParseRateText(text, incoming, outgoing);
  } catch (const config::EShapingRateFormat&) {
    return 0;
  }
  Check(IsValidLimit(incoming));
  Check(IsValidLimit(outgoing));

  const config::TShapingRate rate("fuzz", text);
  Check(rate.Incoming == incoming && rate.Outgoing == outgoing);

  // What a profile stores must read back as the same limits.
  std::int32_t reparsedIn = -1;
  std::int32_t reparsedOut = -1;
  config::ParseRateText(config::RateToText(rate), reparsedIn, reparsedOut);
  Check(reparsedIn == incoming && reparsedOut == outgoing);

  Check(!config::FormatBitRate(static_cast<std::uint64_t>(incoming)).empty());
  Check(!config::FormatBitRate(static_cast<std::uint64_t>(outgoing)).empty());
  Check(!config::RateToDisplayText(rate).empty());
  return 0;
}
