#include "driver/daemon/FrameLoop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <string>

#include "driver/core/EventHandle.h"
#include "driver/core/FramePath.h"
#include "driver/daemon/Log.h"
#include "driver/server/ReceiveMessage.h"
#include "driver/server/RequestServer.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"
#include "wire/Codec.h"

#if defined(TSRDRV_RELAY_INTACT) && !defined(TSRDRV_RELAY_ONLY)
#error "TSRDRV_RELAY_INTACT is a variant of the relay-only build"
#endif

namespace driver::daemon {
namespace {

constexpr std::size_t kFixedFds = 3;
constexpr linux_binding::Direction kDirections[2] = {linux_binding::Direction::Outgoing,
                                                     linux_binding::Direction::Incoming};

}  // namespace

FrameLoop::FrameLoop(LinuxDataPlane& plane, FramePath& path)
    : plane_(plane), path_(path), buffers_(linux_binding::CaptureSocket::kMaxFramesPerRead * kFrameRoom) {
  for (std::size_t i = 0; i < frames_.size(); ++i)
    frames_[i].Buffer = std::span<std::uint8_t>(buffers_.data() + i * kFrameRoom, kFrameRoom);
}

FrameLoop::~FrameLoop() { Stop(); }

void FrameLoop::Start() {
  {
    platform::ScopedLock guard(lanesLock_);
    lending_ = true;
  }
  worker_.Start([this] { Run(); });
}

void FrameLoop::Stop() noexcept {
  worker_.Stop();
  ReturnLanes();
}

void FrameLoop::ReturnLanes() noexcept {
  std::vector<server::SilentLane*> lent;
  {
    platform::ScopedLock guard(lanesLock_);
    lending_ = false;
    lent.swap(lent_);
  }
  lanes_.clear();
  PlaceLanes();
  for (server::SilentLane* lane : lent) lane->Returned.Set();
}

bool FrameLoop::Adopt(server::SilentLane& lane) {
  {
    platform::ScopedLock guard(lanesLock_);
    if (!lending_) return false;
    lent_.push_back(&lane);
  }
  lanesChanged_.Set();
  return true;
}

void FrameLoop::TakeLanes() {
  platform::ScopedLock guard(lanesLock_);
  lanes_ = lent_;
  PlaceLanes();
}

void FrameLoop::PlaceLanes() {
  fds_.resize(captureFds_ + lanes_.size());
  for (std::size_t i = 0; i < lanes_.size(); ++i) fds_[captureFds_ + i] = {lanes_[i]->Fd, POLLIN, 0};
}

void FrameLoop::GiveBack(server::SilentLane& lane, bool ended) noexcept {
  {
    platform::ScopedLock guard(lanesLock_);
    lent_.erase(std::remove(lent_.begin(), lent_.end(), &lane), lent_.end());
  }
  lanes_.erase(std::remove(lanes_.begin(), lanes_.end(), &lane), lanes_.end());
  lane.Ended.store(ended);
  // The last touch: the connection's thread may free the lane as soon as it sees this.
  lane.Returned.Set();
}

bool FrameLoop::Refresh(std::uint64_t generation, std::span<const HookedAdapter> hooked) {
  if (generation == generation_) return true;
  generation_ = generation;
  captureFds_ = kFixedFds + 2 * hooked.size();
  fds_.resize(captureFds_);
  fds_[0] = {worker_.StopEvent().fd(), POLLIN, 0};
  fds_[1] = {plane_.HooksChanged().fd(), POLLIN, 0};
  fds_[2] = {lanesChanged_.fd(), POLLIN, 0};
  for (std::size_t i = 0; i < hooked.size(); ++i) {
    for (std::size_t d = 0; d < 2; ++d)
      fds_[kFixedFds + 2 * i + d] = {hooked[i].Interceptor->ReadFd(kDirections[d]), POLLIN, 0};
  }
  PlaceLanes();
  return false;
}

bool FrameLoop::ServeLanes() noexcept {
  bool any = false;
  // From the back: a lane given back leaves lanes_ at once, and the earlier ones keep their places.
  for (std::size_t i = lanes_.size(); i-- > 0;) {
    if (captureFds_ + i >= fds_.size() || fds_[captureFds_ + i].revents == 0) continue;
    server::SilentLane& lane = *lanes_[i];
    const LaneTurn turn = ServeLane(lane);
    any = true;
    if (turn != LaneTurn::Keep) GiveBack(lane, turn == LaneTurn::End);
  }
  if (fds_.size() != captureFds_ + lanes_.size()) PlaceLanes();
  return any;
}

FrameLoop::LaneTurn FrameLoop::ServeLane(server::SilentLane& lane) noexcept {
  if (message_.empty()) message_.resize(wire::kMaxRequestSize);
  // The frames of this turn's requests from the send area go together when the turn ends, and only
  // then are their slots given back to the client; frames that came inline live only as long as
  // their request, so they go at once, after those held.
  LinuxDataPlane::HeldSends held(plane_);
  struct ReleaseAtEnd {
    LinuxDataPlane::HeldSends& Held;
    server::SendArea* Area;
    ~ReleaseAtEnd() {
      Held.Send();
      if (Area != nullptr) Area->Release();
    }
  } releaseAtEnd{held, lane.Area};
  for (int n = 0; n < kRequestsPerTurn; ++n) {
    // Only a send without answer is served here: anything else stays in the socket for the
    // connection's thread, which answers it and judges it.
    std::uint8_t head[8];
    const ssize_t peeked = ::recv(lane.Fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? LaneTurn::Keep : LaneTurn::End;
    if (peeked == 0) return LaneTurn::End;  // closed by the client, or shut down by the server
    std::uint16_t flags = 0;
    if (peeked == sizeof head) std::memcpy(&flags, head + 6, sizeof flags);
    if ((flags & wire::kFlagNoAnswer) == 0) return LaneTurn::HandBack;

    const bool fromArea = (flags & wire::kFlagFromArea) != 0;
    if (!fromArea) held.Send();
    held.Hold(fromArea);
    const server::RawMessage received = server::ReceiveMessage(lane.Fd, message_, MSG_DONTWAIT);
    if (received.Length <= 0) return LaneTurn::End;
    // A send without answer carries no descriptor: one that does breaks the protocol.
    if (received.Flags != 0 || !received.Descriptors.empty()) return LaneTurn::End;
    server::ReceivedMessage incoming;
    incoming.Bytes = std::span<const std::uint8_t>(message_.data(), static_cast<std::size_t>(received.Length));
    if (server::ServeRequest(*lane.Session, incoming, response_, nullptr, lane.Area, !fromArea) !=
        server::Served::Silent)
      return LaneTurn::End;
  }
  return LaneTurn::Keep;
}

void FrameLoop::Loop() noexcept {
  try {
    plane_.VisitHooked(
        [&](std::uint64_t generation, std::span<const HookedAdapter> hooked) { Refresh(generation, hooked); });
    // After frames came, the loop looks again a few times before it sleeps: during a transfer the
    // next frames are a few microseconds away, and a sleep and a wake-up cost more than that. Between
    // looks it yields: the threads its frames just woke (the client's reader, and after it the
    // connection thread that injects the answer) are often queued on this very processor, and
    // looking without yielding held them off for the whole series, tens of microseconds a frame.
    int emptyLooks = kLooksBeforeSleep;
    for (;;) {
      const int ready = platform::RetryInterrupted(
          [&] { return ::poll(fds_.data(), fds_.size(), emptyLooks < kLooksBeforeSleep ? 0 : -1); });
      if (ready < 0) {
        Log(std::string("poll: ") + platform::ErrorText(errno));
        return;
      }
      if (ready == 0) {
        ++emptyLooks;
        sched_yield();
        continue;
      }
      if (fds_[0].revents != 0) return;
      if (fds_[1].revents != 0) plane_.HooksChanged().TryConsume();
      bool served = false;
      bool current = false;
      plane_.VisitHooked([&](std::uint64_t generation, std::span<const HookedAdapter> hooked) {
        // Results for descriptors of an earlier set may belong to sockets closed since.
        current = Refresh(generation, hooked);
        if (current) served = Serve(hooked);
      });
      // Outside the data plane's lock: an injection takes it.
      if (current && ServeLanes()) served = true;
      if (fds_[2].revents != 0 && lanesChanged_.TryConsume()) TakeLanes();
      emptyLooks = served ? 0 : kLooksBeforeSleep;
    }
  } catch (const std::exception& error) {
    // Only the poll set's growth can throw; without it no frame could be served anyway.
    Log(std::string("frame loop stopped: ") + error.what());
  }
}

void FrameLoop::Run() noexcept {
  Loop();
  // However the loop ended, the connections it held go back to their threads, which would
  // otherwise wait for it for ever.
  ReturnLanes();
}

bool FrameLoop::Serve(std::span<const HookedAdapter> hooked) noexcept {
  // Clients are woken once per batch read, after all of its frames are delivered; the frames that
  // pass go on in one send per batch.
  SignalBatch wakes;
  bool any = false;
  std::array<std::span<const std::uint8_t>, linux_binding::CaptureSocket::kMaxFramesPerRead> passing;
  for (std::size_t i = 0; i < hooked.size(); ++i) {
    AdapterContext& adapter = *hooked[i].Adapter;
    linux_binding::Interceptor& interceptor = *hooked[i].Interceptor;
    for (std::size_t d = 0; d < 2; ++d) {
      if (fds_[kFixedFds + 2 * i + d].revents == 0) continue;
      const auto direction = kDirections[d];
      // Segments already cut from a super-frame are finished in this turn: poll would not wake the
      // loop for them.
      for (int n = 0; n < kFramesPerTurn || interceptor.HasPending(direction);) {
        const int count = interceptor.ReadFrames(direction, frames_);
        if (count <= 0) break;
        n += count;
        any = true;
        std::size_t passed = 0;
        for (int k = 0; k < count; ++k) {
          const linux_binding::CaptureSocket::Frame& captured = frames_[static_cast<std::size_t>(k)];
          // Cut short by the buffer: neither the core nor the wire can take it.
          if (static_cast<std::size_t>(captured.Length) > captured.Buffer.size()) continue;
          const std::span<const std::uint8_t> frame(captured.Buffer.data(), static_cast<std::size_t>(captured.Length));
          if (Passes(adapter, direction, frame, captured.Dot1q, captured.CapturedNs)) passing[passed++] = frame;
        }
        const std::span<const std::span<const std::uint8_t>> batch(passing.data(), passed);
#ifdef TSRDRV_RELAY_INTACT
        // The benchmark's bound of a path that hands untouched frames back by reference: every
        // super-frame is still cut as for a client, but goes back as it came, once all of its
        // segments are read.
        if (!interceptor.HasPending(direction)) interceptor.SendLastReadBack(direction);
        continue;
#endif
        if (direction == linux_binding::Direction::Outgoing) {
          interceptor.SendToWire(batch);
        } else {
          interceptor.SendUpTheStack(batch);
        }
        wakes.Flush();
      }
    }
  }
  return any;
}

bool FrameLoop::Passes(AdapterContext& adapter, linux_binding::Direction direction, std::span<const std::uint8_t> frame,
                       std::uint32_t dot1q, std::uint64_t capturedNs) noexcept {
#ifdef TSRDRV_RELAY_ONLY
  // Only in the benchmark's own build (bench/relay_bound.sh): every frame goes straight back where
  // it was going, with no client and no emulation; the most any emulation through this
  // interception can carry.
  (void)adapter, (void)direction, (void)frame, (void)dot1q, (void)capturedNs;
  return true;
#else
  const FrameOutcome outcome = direction == linux_binding::Direction::Outgoing
                                   ? path_.ProcessOutgoing(adapter, frame, dot1q, capturedNs)
                                   : path_.ProcessIncoming(adapter, frame, dot1q, false, capturedNs);
  return outcome.Action == FrameAction::Pass;
#endif
}

}  // namespace driver::daemon
