#include "driver/daemon/FrameLoop.h"

#include <array>
#include <cerrno>
#include <sched.h>
#include <string>

#include "driver/core/EventHandle.h"
#include "driver/core/FramePath.h"
#include "driver/daemon/Log.h"
#include "platform/Interrupted.h"
#include "platform/SystemError.h"

namespace driver::daemon {
namespace {

constexpr std::size_t kFixedFds = 2;
constexpr linux_binding::Direction kDirections[2] = {linux_binding::Direction::Outgoing,
                                                     linux_binding::Direction::Incoming};

}  // namespace

FrameLoop::FrameLoop(LinuxDataPlane& plane, FramePath& path)
    : plane_(plane), path_(path), buffers_(linux_binding::CaptureSocket::kMaxFramesPerRead * kFrameRoom) {
  for (std::size_t i = 0; i < frames_.size(); ++i)
    frames_[i].Buffer = std::span<std::uint8_t>(buffers_.data() + i * kFrameRoom, kFrameRoom);
}

FrameLoop::~FrameLoop() { Stop(); }

void FrameLoop::Start() { worker_.Start([this] { Run(); }); }

void FrameLoop::Stop() noexcept { worker_.Stop(); }

bool FrameLoop::Refresh(std::uint64_t generation, std::span<const HookedAdapter> hooked) {
  if (generation == generation_) return true;
  generation_ = generation;
  fds_.resize(kFixedFds + 2 * hooked.size());
  fds_[0] = {worker_.StopEvent().fd(), POLLIN, 0};
  fds_[1] = {plane_.HooksChanged().fd(), POLLIN, 0};
  for (std::size_t i = 0; i < hooked.size(); ++i) {
    for (std::size_t d = 0; d < 2; ++d)
      fds_[kFixedFds + 2 * i + d] = {hooked[i].Interceptor->ReadFd(kDirections[d]), POLLIN, 0};
  }
  return false;
}

void FrameLoop::Run() noexcept {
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
      plane_.VisitHooked([&](std::uint64_t generation, std::span<const HookedAdapter> hooked) {
        // Results for descriptors of an earlier set may belong to sockets closed since.
        if (Refresh(generation, hooked)) served = Serve(hooked);
      });
      emptyLooks = served ? 0 : kLooksBeforeSleep;
    }
  } catch (const std::exception& error) {
    // Only the poll set's growth can throw; without it no frame could be served anyway.
    Log(std::string("frame loop stopped: ") + error.what());
  }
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
