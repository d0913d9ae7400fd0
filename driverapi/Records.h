#pragma once

#include "wire/Records.h"

// The engine, the host information and the tests name the driver's records as the driver API's
// own; they are defined once, with the wire protocol.
namespace driverapi {
using namespace wire;
}  // namespace driverapi
