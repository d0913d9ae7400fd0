#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/linux/CaptureVeth.h"
#include "driver/linux/InterceptPrograms.h"
#include "driver/linux/PacketSockets.h"
#include "driver/linux/TcxLink.h"
#include "platform/FileDescriptor.h"
#include "platform/Netlink.h"

namespace driver::linux_binding {

enum class Direction { Outgoing, Incoming };

// Socket marks that steer frames between the interface, the capture veth and the daemon. Marks
// survive bpf_redirect and veth only inside one namespace, so all of it stays in X's namespace.
inline constexpr std::uint32_t kInjectionMark = 0x4c570001;
inline constexpr std::uint32_t kCapturedOutgoingMark = 0x4c570002;
inline constexpr std::uint32_t kCapturedIncomingMark = 0x4c570003;

// Takes every frame that one interface X sends or receives out of the normal path and hands it
// to the daemon, which gives frames back to the wire or up the protocol stack.
//
// Owns, in X's namespace: the capture veth pair, the loaded programs and their tcx links on X, K
// and U, and the packet sockets. Destruction detaches X first (traffic flows again at once), then
// closes the sockets and deletes the pair. If the process dies instead, the kernel drops the links
// with the descriptors and X passes traffic normally; only the pair stays, for
// RemoveStaleCaptureLinks at the next start.
class Interceptor {
 public:
  // Intercepts the interface `interfaceIndex` of the calling thread's network namespace; every
  // later call may come from any thread. Throws platform::Error / SystemError naming the step that
  // failed; nothing stays behind after a throw.
  explicit Interceptor(int interfaceIndex, bool captureOutgoing = true, bool captureIncoming = true);
  ~Interceptor();
  Interceptor(const Interceptor&) = delete;
  Interceptor& operator=(const Interceptor&) = delete;

  // A direction not captured passes as if nothing were attached. Throws SystemError.
  void SetCapture(bool outgoing, bool incoming);

  // The next captured frame of a direction: see CaptureSocket::ReadFrame. Never blocks; poll
  // ReadFd(direction) for readable. One thread at a time reads a direction.
  int ReadFrame(Direction direction, std::span<std::uint8_t> buffer, std::uint32_t& dot1q) noexcept;
  // Several at once: see CaptureSocket::ReadFrames.
  int ReadFrames(Direction direction, std::span<CaptureSocket::Frame> frames) noexcept;
  int ReadFd(Direction direction) const noexcept;
  // Segments of a super-frame already taken from the kernel wait to be read: see
  // CaptureSocket::HasPending.
  bool HasPending(Direction direction) const noexcept;
#ifdef TSRDRV_RELAY_INTACT
  // Only in the relay benchmark's build: sends the frames of a direction's last read on their way
  // as the kernel handed them (see CaptureSocket::VisitLastRead).
  void SendLastReadBack(Direction direction) noexcept {
    SendSocket& out = direction == Direction::Outgoing ? wire_ : stack_;
    (direction == Direction::Outgoing ? outgoing_ : incoming_)
        .VisitLastRead([&](std::span<const std::uint8_t> frame, const Offload& offload) {
          out.SendWithOffload(frame, offload);
        });
  }
#endif

  // Out on X's wire, passing X's egress hook untouched.
  bool SendToWire(std::span<const std::uint8_t> frame) noexcept;
  std::size_t SendToWire(std::span<const std::span<const std::uint8_t>> frames) noexcept;
  // Up X's protocol stack as if X had received the frame.
  bool SendUpTheStack(std::span<const std::uint8_t> frame) noexcept;
  std::size_t SendUpTheStack(std::span<const std::span<const std::uint8_t>> frames) noexcept;

  // PACKET_MR_PROMISC membership on X, dropped at destruction. False when the system refused.
  bool SetPromiscuous(bool on) noexcept;

  int InterfaceIndex() const noexcept { return interfaceIndex_; }
  const std::string& InterfaceName() const noexcept { return interfaceName_; }
  const CaptureVeth& Veth() const noexcept { return veth_; }

  // Deletes capture veth pairs left in the calling thread's namespace by a run that did not stop
  // cleanly. Call at start-up, before any Interceptor exists. Returns how many pairs were deleted.
  static int RemoveStaleCaptureLinks();

  // Each capture socket's receive buffer: about a second of a busy gigabit link.
  static constexpr int kReceiveBufferBytes = 8 * 1024 * 1024;

 private:
  static std::uint32_t CaptureMtu(platform::NetlinkSocket& netlink, int interfaceIndex, std::string& name);

  platform::NetlinkSocket netlink_;
  platform::FileDescriptor ethtool_;
  int interfaceIndex_;
  std::string interfaceName_;
  std::uint32_t mtu_;
  CaptureVeth veth_;
  InterceptPrograms programs_;
  InterceptSettings settings_;
  CaptureSocket outgoing_;
  CaptureSocket incoming_;
  SendSocket wire_;
  SendSocket stack_;
  // Last: destroyed first, so X is detached before anything it redirects to goes away.
  std::vector<TcxLink> links_;
};

}  // namespace driver::linux_binding
