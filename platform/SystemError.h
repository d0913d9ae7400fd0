#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// A failure that carries a message a user may see. Every layer throws this (or a subclass) so the
// window and the runner can show e.what() as it stands.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed system call: "bind: Address already in use".
class SystemError : public Error {
 public:
  SystemError(const std::string& call, int code);
  // A failure the system words itself (on Windows: a system error code and FormatMessage's text).
  SystemError(const std::string& call, int code, const std::string& text);
  int code() const noexcept { return code_; }
  // The system's words for the failure, without the call: "Address already in use". On Windows the
  // code may be a system error code rather than an errno value, so this is what a message shows.
  const std::string& text() const noexcept { return text_; }

 private:
  int code_;
  std::string text_;
};

// The system's description of an errno value, e.g. "No such file or directory".
std::string ErrorText(int code);

[[noreturn]] void ThrowSystemError(const std::string& call);

#if defined(_WIN32)
// The system's description of a Windows error code (GetLastError), e.g. "Access denied.", without
// the line break the system ends it with; "System error N" where the system has no text.
std::string WindowsErrorText(unsigned long code);
// Throws SystemError(call, GetLastError()) with the system's text.
[[noreturn]] void ThrowLastError(const std::string& call);
[[noreturn]] void ThrowWindowsError(const std::string& call, unsigned long code);
#endif

// Throws SystemError(call, errno) when result is negative; returns result otherwise.
template <typename T>
T SystemCall(const char* call, T result) {
  if (result < 0) ThrowSystemError(call);
  return result;
}

}  // namespace platform
