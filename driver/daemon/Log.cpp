#include "driver/daemon/Log.h"

#include <unistd.h>

#include <string>

namespace driver::daemon {

void Log(std::string_view text) noexcept {
  try {
    std::string line = "tsrdrv: ";
    line += text;
    line += '\n';
    // One write, so lines from several threads do not interleave.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
  }
}

}  // namespace driver::daemon
