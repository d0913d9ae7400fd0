#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/daemon/LinuxDataPlane.h"
#include "driver/server/SilentLanes.h"
#include "platform/Event.h"
#include "platform/Lock.h"
#include "platform/StoppableThread.h"
#include "platform/ThreadSafety.h"

namespace driver {
class FramePath;
}

namespace driver::daemon {

// The one thread that carries every intercepted frame: it polls the capture sockets of all hooked
// adapters, gives each frame to the core's FramePath and, when the core lets it pass, sends the
// original on its way (outgoing to the wire, incoming up the stack). A frame the core consumes was
// queued for a client or dropped.
//
// It also serves the client connections lent to it that send frames without answers: their sends
// come while the loop still looks at its sockets after the frames it just handed over, and go out
// without a thread being woken for them.
//
// The data plane and the frame path must outlive this object.
class FrameLoop final : public server::SilentLanes {
 public:
  FrameLoop(LinuxDataPlane& plane, FramePath& path);
  ~FrameLoop();
  FrameLoop(const FrameLoop&) = delete;
  FrameLoop& operator=(const FrameLoop&) = delete;

  void Start();
  // Returns once the thread has ended; frames still waiting in the sockets stay there. Lanes still
  // lent go back to their connections' threads.
  void Stop() noexcept;

  bool Adopt(server::SilentLane& lane) override EXCLUDES(lanesLock_);
  // The connections lent to the loop now.
  std::size_t LentCount() EXCLUDES(lanesLock_) {
    platform::ScopedLock guard(lanesLock_);
    return lent_.size();
  }

  // Frames taken from one socket before the loop looks at the others again.
  static constexpr int kFramesPerTurn = 256;
  // Empty looks at the sockets after a turn with frames, before the loop sleeps in poll.
  static constexpr int kLooksBeforeSleep = 50;
  // Requests taken from one lent connection before the loop looks at the others again.
  static constexpr int kRequestsPerTurn = 16;

 private:
  void Run() noexcept;
  void Loop() noexcept;
  // Lends no more and sends every lane held back to its connection's thread.
  void ReturnLanes() noexcept EXCLUDES(lanesLock_);
  // Rebuilds the poll set when the hooked adapters changed; false when it had to.
  bool Refresh(std::uint64_t generation, std::span<const HookedAdapter> hooked);
  // Reads what the ready sockets hold, a turn's worth each; true when it read any frame.
  bool Serve(std::span<const HookedAdapter> hooked) noexcept;
  // The core's verdict on one frame: true when it goes on its way. A copy for user mode carries
  // `capturedNs`, when the read that brought the frame returned.
  bool Passes(AdapterContext& adapter, linux_binding::Direction direction, std::span<const std::uint8_t> frame,
              std::uint32_t dot1q, std::uint64_t capturedNs) noexcept;

  enum class LaneTurn { Keep, HandBack, End };
  // Takes the lanes lent since the last look into the poll set.
  void TakeLanes() EXCLUDES(lanesLock_);
  // Serves the ready lanes; true when any request was served.
  bool ServeLanes() noexcept EXCLUDES(lanesLock_);
  LaneTurn ServeLane(server::SilentLane& lane) noexcept;
  void GiveBack(server::SilentLane& lane, bool ended) noexcept EXCLUDES(lanesLock_);
  // Rebuilds the lanes' tail of the poll set.
  void PlaceLanes();

  LinuxDataPlane& plane_;
  FramePath& path_;

  // Owned by the loop's thread.
  std::uint64_t generation_ = ~std::uint64_t{0};
  std::vector<pollfd> fds_;  // stop, hooks changed, lanes lent, two per hooked adapter, then the lanes
  std::size_t captureFds_ = 0;
  std::vector<server::SilentLane*> lanes_;  // in the order of the poll set's tail
  std::vector<std::uint8_t> message_;       // one lane request at a time
  std::vector<std::uint8_t> response_;

  platform::Lock lanesLock_;
  std::vector<server::SilentLane*> lent_ GUARDED_BY(lanesLock_);  // every lane the loop holds
  bool lending_ GUARDED_BY(lanesLock_) = true;
  platform::Event lanesChanged_;
  // A frame longer than the Ethernet limit still fits, so that it is seen and refused whole.
  static constexpr std::size_t kFrameRoom = 2048;
  std::vector<std::uint8_t> buffers_;  // kMaxFramesPerRead frames of kFrameRoom bytes
  std::array<linux_binding::CaptureSocket::Frame, linux_binding::CaptureSocket::kMaxFramesPerRead> frames_{};

  platform::StoppableThread worker_;  // last: starts after everything it uses exists, stops first
};

}  // namespace driver::daemon
