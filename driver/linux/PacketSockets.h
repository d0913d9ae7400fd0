#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/linux/Segment.h"
#include "platform/FileDescriptor.h"

namespace driver::linux_binding {

// Reads the frames that arrive on one interface carrying one mark, and nothing else. Non-blocking:
// poll fd() for readable, and read on while HasPending().
//
// The kernel hands over super-frames (segmentation and checksum offloads stay on where they come
// from); this socket cuts each into wire-size frames with complete checksums, so every frame
// read is one that could have crossed an Ethernet wire. Segments of a super-frame not yet taken
// wait here for the next read, not in the kernel; so one thread reads a socket at a time.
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
    // CLOCK_MONOTONIC nanoseconds when the read that brought the frame returned; segments cut from
    // one super-frame share it.
    std::uint64_t CapturedNs = 0;
  };
  int ReadFrames(std::span<Frame> frames) noexcept;

  // Segments of a super-frame already read from the kernel wait to be taken: poll would not say so.
  bool HasPending() const noexcept { return pendingAt_ < pendingCount_; }

  int fd() const noexcept { return socket_.get(); }

#ifdef TSRDRV_RELAY_INTACT
  // Only in the relay benchmark's build: calls visit(frame, offload) for each frame of the last
  // read as the kernel handed it (a super-frame uncut, with the offload header that goes with it),
  // so that it can be sent back whole while its segments are still cut as for a client.
  template <typename Visit>
  void VisitLastRead(Visit&& visit) const noexcept {
    for (std::size_t i = 0; i < pendingCount_; ++i) {
      const Received& r = received_[i];
      if (r.Length > kSuperFrameRoom) continue;
      // Only a frame that was cut keeps its offload header: a partial checksum without segmentation
      // was completed on reading, and a super-frame that could not be cut goes as the relay would
      // have it, too long to pass.
      visit(std::span<const std::uint8_t>(room_.data() + i * kSuperFrameRoom, r.Length),
            r.Segmented ? r.Hints : Offload{});
    }
  }
#endif

  // Room for one frame as the kernel hands it over: a 64 KiB super-frame and a VLAN tag put back.
  static constexpr std::size_t kSuperFrameRoom = 65536 + 256;

 private:
  struct Received {
    std::size_t Length = 0;  // the whole frame's, more than the room when it was cut short
    std::uint32_t Dot1q = 0;
    std::uint64_t CapturedNs = 0;
    Offload Hints;
    SuperFrame Plan;
    bool Segmented = false;
    std::size_t Next = 0;  // the next segment to hand out
  };

  int Receive() noexcept;
  // Hands out the next frame waiting here into `frame`.
  void TakePending(Frame& frame) noexcept;

  platform::FileDescriptor socket_;
  std::vector<std::uint8_t> room_;  // kMaxFramesPerRead frames of kSuperFrameRoom bytes
  std::vector<Received> received_;
  std::size_t pendingAt_ = 0;
  std::size_t pendingCount_ = 0;
};

// Sends complete frames out of one interface, each carrying a mark. Receives nothing. Consecutive
// untouched segments of one TCP flow in a SendMany go to the kernel glued into one super-frame
// (see Glue.h); the kernel cuts it again where the path needs wire-size frames.
class SendSocket {
 public:
  SendSocket(int ifindex, std::uint32_t mark);

  // False when the kernel refused the frame (too long, no buffer space, interface down).
  bool Send(std::span<const std::uint8_t> frame) noexcept;
#ifdef TSRDRV_RELAY_INTACT
  // Only in the relay benchmark's build: one frame with the offload header the kernel is to act on
  // (a super-frame it cuts where the path needs wire-size frames). False when the kernel refused it.
  bool SendWithOffload(std::span<const std::uint8_t> frame, const Offload& offload) noexcept;
#endif
  // Several frames in as few system calls as the kernel allows; a frame it refuses is skipped
  // and the rest still go. Returns how many were sent.
  std::size_t SendMany(std::span<const std::span<const std::uint8_t>> frames) noexcept;
  // The same, each frame as it is: no gluing.
  std::size_t SendEach(std::span<const std::span<const std::uint8_t>> frames) noexcept;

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
