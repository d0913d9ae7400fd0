// Arbitrary text as a port list: either a clean parse or platform::Error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/SystemError.h"
#include "selection/PortBlocking.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  selection::TPortBlocking blocking;
  blocking.Enabled = true;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    blocking.SetPortListText(text);
  } catch (const platform::Error&) {
    // A rejected list keeps what was parsed before the bad item; it must still be usable below.
  }
  for (const auto& [port, set] : blocking.PortList.Entries()) {
    if (set == 0 || (set & ~(selection::kPortSetTcp | selection::kPortSetUdp)) != 0) __builtin_trap();
  }
  // Without a comma there is one item, so at most one contiguous range of ports can be blocked.
  if (text.find(',') == std::string_view::npos && blocking.PortList.size() > 65536) __builtin_trap();
  return 0;
}
