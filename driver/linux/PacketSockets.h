#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/FileDescriptor.h"

namespace driver::linux_binding {

// Reads the frames that arrive on one interface carrying one mark, and nothing else. Non-blocking:
// poll fd() for readable.
class CaptureSocket {
 public:
  // Throws SystemError naming the failing step.
  CaptureSocket(int ifindex, std::uint32_t mark, int receiveBufferBytes);

  // Takes the next frame into buffer. Returns its length, 0 when none is waiting, or -1 with errno
  // set. A VLAN tag the kernel had stripped is put back into the frame; dot1q is then the tag
  // control information (priority, CFI, VLAN id) of the frame's 802.1Q tag, 0 for an untagged
  // frame. A frame longer than the buffer is consumed and its whole length returned (more than
  // buffer.size()), so that the caller can refuse it like any over-size frame.
  int ReadFrame(std::span<std::uint8_t> buffer, std::uint32_t& dot1q) noexcept;

  // Up to kMaxFramesPerRead frames in one system call, each as ReadFrame would give it. Returns
  // how many were taken, 0 when none is waiting, or -1 with errno set.
  static constexpr std::size_t kMaxFramesPerRead = 32;
  struct Frame {
    std::span<std::uint8_t> Buffer;  // set by the caller
    int Length = 0;
    std::uint32_t Dot1q = 0;
  };
  int ReadFrames(std::span<Frame> frames) noexcept;

  int fd() const noexcept { return socket_.get(); }

 private:
  platform::FileDescriptor socket_;
};

// Sends complete frames out of one interface, each carrying a mark. Receives nothing.
class SendSocket {
 public:
  SendSocket(int ifindex, std::uint32_t mark);

  // False when the kernel refused the frame (too long, no buffer space, interface down).
  bool Send(std::span<const std::uint8_t> frame) noexcept;
  // Several frames in as few system calls as the kernel allows; a frame it refuses is skipped
  // and the rest still go. Returns how many were sent.
  std::size_t SendMany(std::span<const std::span<const std::uint8_t>> frames) noexcept;

  // Promiscuous mode on the interface for as long as this socket holds the membership; closing
  // the socket drops it. False when the system refused.
  bool SetPromiscuous(bool on) noexcept;

  int fd() const noexcept { return socket_.get(); }

 private:
  platform::FileDescriptor socket_;
  int ifindex_;
  bool promiscuous_ = false;
};

}  // namespace driver::linux_binding
