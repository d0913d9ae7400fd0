#include "platform/SystemError.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrorText(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text;
}

SystemError::SystemError(const std::string& call, int code)
    : SystemError(call, code, ErrorText(code)) {}

SystemError::SystemError(const std::string& call, int code, const std::string& text)
    : Error(call.empty() ? text : call + ": " + text), code_(code), text_(text) {}

void ThrowSystemError(const std::string& call) { throw SystemError(call, errno); }

}  // namespace platform
