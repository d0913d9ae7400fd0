/*
 * Asks the daemon for one adapter's mode: an AdapterMode record holding the handle is sent with
 * the get-adapter-mode control code, and the same record is read back from the answer.
 */
#include "runner/AdapterMode.h"

#include <array>
#include <cstring>

#include "driver/core/ControlCodes.h"

namespace runner {

std::optional<std::uint32_t> QueryAdapterMode(driverapi::TsrApi& api, driverapi::AdapterHandle adapter) {
  driverapi::AdapterMode mode{};
  mode.Adapter = adapter;
  std::array<std::uint8_t, sizeof(driverapi::AdapterMode)> request{};
  std::array<std::uint8_t, sizeof(driverapi::AdapterMode)> answer{};
  std::memcpy(request.data(), &mode, sizeof mode);
  const driverapi::TsrApi::Answer result =
      api.Call({.Code = driver::IOCTL_TSRDRV_GET_ADAPTER_MODE, .Input = request, .Output = answer});
  // A status with its top bit set is a failure, and a short answer would leave Flags unfilled, so
  // both give nullopt.
  if (!result.Delivered || result.Status >= 0x80000000u || result.BytesReturned < sizeof mode) return std::nullopt;
  std::memcpy(&mode, answer.data(), sizeof mode);
  return mode.Flags;
}

}  // namespace runner
