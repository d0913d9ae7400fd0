#pragma once

#include <cstdint>
#include <optional>

#include "driverapi/Records.h"
#include "driverapi/TsrApi.h"

// The daemon's adapter-mode query, which the driver API's functions do not carry: the mode an
// adapter is held in by whichever client set it (0: not intercepted).
namespace runner {

// nullopt when the daemon does not answer it (an unknown handle, a closed connection).
std::optional<std::uint32_t> QueryAdapterMode(driverapi::TsrApi& api, driverapi::AdapterHandle adapter);

}  // namespace runner
