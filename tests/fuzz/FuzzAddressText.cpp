// Every address text the program reads comes from a user or a stored profile, so the parsers
// must take any bytes, and whatever they accept must print to a text they read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selection/IPUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::uint32_t v4 = selection::TextToIPv4(text);
  // All-ones is also the failure value, so only the others can be checked for a round trip.
  if (v4 != 0xFFFFFFFFu && selection::TextToIPv4(selection::IPv4ToText(v4)) != v4) __builtin_trap();
  if (selection::IsValidIPv4(text) && (v4 == 0 || v4 == 0xFFFFFFFFu)) __builtin_trap();

  selection::TIn6_addr v6;
  if (selection::TextToIn6Addr(text, v6)) {
    const std::string printed = selection::In6AddrToText(v6);
    selection::TIn6_addr back;
    if (!selection::TextToIn6Addr(printed, back) || !(back == v6)) __builtin_trap();
    if (selection::In6AddrToText(back) != printed) __builtin_trap();
  }
  if (selection::IsIPv6Text(text) != selection::TextToIn6Addr(text, v6)) __builtin_trap();

  selection::THWAddr hw;
  if (selection::TextToHWAddr(text, hw)) {
    const std::string printed = selection::HWAddrToText(hw);
    selection::THWAddr back;
    if (printed.size() != 12 || !selection::TextToHWAddr(printed, back) || !(back == hw)) __builtin_trap();
  } else if (!(hw == selection::THWAddr{})) {
    __builtin_trap();
  }
  return 0;
}
