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
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The system's description of an errno value, e.g. "No such file or directory".
std::string ErrorText(int code);

[[noreturn]] void ThrowSystemError(const std::string& call);

// Throws SystemError(call, errno) when result is negative; returns result otherwise.
template <typename T>
T SystemCall(const char* call, T result) {
  if (result < 0) ThrowSystemError(call);
  return result;
}

}  // namespace platform
