/*
 * Turns C library and Windows error codes into text and builds the SystemError exceptions that the
 * platform layer throws. Windows failures carry their Windows code, not an errno, alongside the
 * system's message.
 */
#include "platform/SystemError.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/win/Wide.h"

namespace platform {

std::string ErrorText(int code) {
  // The C library knows EAGAIN but not the POSIX EWOULDBLOCK that the file lock reports.
  if (code == EWOULDBLOCK) code = EAGAIN;
  // The C library's strerror keeps its text per thread.
  const char* text = std::strerror(code);
  return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(code);
}

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FormatMessage allocates the buffer, which is freed with LocalFree; a code it cannot describe
  // gives "System error" and the number.
  if (length == 0 || buffer == nullptr) return "System error " + std::to_string(code);
  // The trailing line breaks and spaces of the system text are trimmed before conversion.
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Utf8FromWide(text);
}

SystemError::SystemError(const std::string& call, int code) : SystemError(call, code, ErrorText(code)) {}

// The message is "call: text", or the text alone when call is empty.
SystemError::SystemError(const std::string& call, int code, const std::string& text)
    : Error(call.empty() ? text : call + ": " + text), code_(code), text_(text) {}

void ThrowSystemError(const std::string& call) { throw SystemError(call, errno); }

void ThrowWindowsError(const std::string& call, unsigned long code) {
  throw SystemError(call, static_cast<int>(code), WindowsErrorText(code));
}

// GetLastError is read here, so nothing that sets the last error may run between the failing call
// and this one.
void ThrowLastError(const std::string& call) { ThrowWindowsError(call, ::GetLastError()); }

}  // namespace platform
