#pragma once

#include <cerrno>

namespace platform {

// Makes a system call again for as long as a signal interrupts it (-1 with EINTR) and returns the
// first other result, errno still set from it. Not for waits with a deadline: those recompute
// their timeout before they wait again.
template <typename Call>
auto RetryInterrupted(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace platform
