#pragma once

// Windows only: the RAII owner of one kernel object handle.
namespace platform {

// Owns one handle (an event, a timer, a file ...) and closes it on destruction. Kept free of
// windows.h: the handle is a void*, as HANDLE is; null and INVALID_HANDLE_VALUE both mean none.
class OwnedHandle {
 public:
  OwnedHandle() noexcept = default;
  explicit OwnedHandle(void* handle) noexcept : handle_(handle) {}
  ~OwnedHandle() { reset(); }

  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  void* get() const noexcept { return handle_; }
  bool valid() const noexcept;
  explicit operator bool() const noexcept { return valid(); }

  void* release() noexcept {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(void* handle = nullptr) noexcept;

 private:
  void* handle_ = nullptr;
};

}  // namespace platform
