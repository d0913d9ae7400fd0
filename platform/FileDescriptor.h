#pragma once

namespace platform {

// Owns one descriptor and closes it on destruction. Whoever creates the descriptor sets
// close-on-exec at creation (O_CLOEXEC, EFD_CLOEXEC, SOCK_CLOEXEC ...), so none leaks to children.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (errors ignored: nothing useful can be done in a destructor).
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform
