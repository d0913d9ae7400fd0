#pragma once

#include <string_view>

namespace driver::daemon {

// One line "tsrdrv: <text>" on standard error, which systemd's journal keeps. For setup and
// lifecycle events only, never per frame.
void Log(std::string_view text) noexcept;

}  // namespace driver::daemon
