#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/core/DataPlane.h"
#include "driver/daemon/HomeNamespace.h"
#include "driver/daemon/WakeLatency.h"
#include "driver/linux/Interceptor.h"
#include "driver/linux/PacketSockets.h"
#include "wire/Records.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/Lock.h"
#include "platform/Netlink.h"
#include "platform/ThreadSafety.h"

namespace driver::daemon {

// An adapter with hooks in place, as the frame loop sees it.
struct HookedAdapter {
  AdapterContext* Adapter;
  linux_binding::Interceptor* Interceptor;
};

// The core's DataPlane on Linux. An adapter whose mode is not 0 has an Interceptor (capture veth,
// tcx programs, packet sockets); with mode 0 it has none. Owns, per adapter: the Interceptor, a
// plain send socket used only while there is none, and the promiscuous membership, each kept
// from its creation until the mode returns to 0, the membership is dropped, Forget, or this
// object's destruction.
//
// Everything is created in the namespace of the thread that constructs this object, whichever
// thread the core calls from. While any adapter has hooks, it holds the wake-up limit it was made
// with (WakeLatencyRequest); a limit the kernel refuses is logged and the hooks work without it.
//
// Lock order: an adapter's control lock (held by the core around hook calls) before lock_; the
// frame loop holds lock_ shared while it reads and re-injects, and takes only the core's queue and
// pool locks under it. Sends and indications share lock_ with the frame loop too: the sockets
// they use are safe to use from several threads, and only set-up changes need lock_ alone.
class LinuxDataPlane final : public DataPlane {
 public:
  // `wakeLatency` as the "WakeLatency" parameter (kNoWakeLatencyLimit: none).
  explicit LinuxDataPlane(std::uint32_t wakeLatency);
  ~LinuxDataPlane() override;
  LinuxDataPlane(const LinuxDataPlane&) = delete;
  LinuxDataPlane& operator=(const LinuxDataPlane&) = delete;

  void SendToAdapter(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept override
      EXCLUDES(lock_);
  // Without hooks there is no path up the stack that the host's own receive would not see again,
  // so frames for an adapter in mode 0 are refused (lost).
  void IndicateToProtocols(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept override
      EXCLUDES(lock_);
  // Only the capture veth of an intercepted adapter leads up the stack.
  bool IndicatesToProtocols(const AdapterContext& adapter) noexcept override EXCLUDES(lock_);
  bool SetPromiscuous(const AdapterContext& adapter, bool on) override EXCLUDES(lock_);
  std::optional<LinkState> QueryLinkState(const AdapterContext& adapter) override EXCLUDES(netlinkLock_);
  bool InstallHooks(const AdapterContext& adapter, std::uint32_t mode) override EXCLUDES(lock_);
  bool UpdateHooks(const AdapterContext& adapter, std::uint32_t mode) override EXCLUDES(lock_);
  void RemoveHooks(const AdapterContext& adapter) noexcept override EXCLUDES(lock_);

  // While a HeldSends of the calling thread holds, the frames it gives back to an intercepted
  // adapter wait in it instead of going at once, and go together when it sends: the segments of
  // one flow from consecutive requests then leave glued into one super-frame, where each request
  // alone would have made a smaller one. Only frames whose bytes outlive their request may be held
  // (those in a send area, until its slots are released). A frame for an adapter gone meanwhile is
  // lost, as it would have been a moment later. One per thread at a time.
  class HeldSends {
   public:
    explicit HeldSends(LinuxDataPlane& plane) noexcept;
    ~HeldSends();  // sends what is still held
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;

    void Hold(bool on) noexcept { holding_ = on; }
    // Sends every frame held, each adapter's and direction's in the order given.
    void Send() noexcept;

   private:
    friend class LinuxDataPlane;
    struct Group {
      wire::AdapterHandle Adapter = 0;
      bool UpTheStack = false;
      std::vector<std::span<const std::uint8_t>> Frames;
    };
    void Add(wire::AdapterHandle adapter, bool upTheStack, std::span<const FrameView> frames);

    LinuxDataPlane& plane_;
    bool holding_ = false;
    std::vector<Group> groups_;  // the first used_ hold frames; the rest keep their storage
    std::size_t used_ = 0;
  };

  // Drops what is still held for an adapter that was detached (its send socket and membership).
  void Forget(wire::AdapterHandle handle) noexcept EXCLUDES(lock_);

  // Readable when the set of hooked adapters has changed; the frame loop polls it.
  platform::Event& HooksChanged() noexcept { return hooksChanged_; }

  // Calls visit(generation, hooked) under the lock that keeps every listed Interceptor alive. The
  // list changes, and the generation with it, only while nobody visits.
  template <typename Visit>
  void VisitHooked(Visit&& visit) EXCLUDES(lock_) {
    platform::ReaderLock guard(lock_);
    visit(generation_, std::span<const HookedAdapter>(hooked_));
  }

  // The capture directions a mode needs: outgoing for the send flags, incoming for the receive
  // ones. Listen modes are captured too: the frame loop passes the original back after the copy.
  static bool CapturesOutgoing(std::uint32_t mode) noexcept;
  static bool CapturesIncoming(std::uint32_t mode) noexcept;

 private:
  struct Entry {
    AdapterContext* Adapter = nullptr;
    std::unique_ptr<linux_binding::Interceptor> Interceptor;
    std::unique_ptr<linux_binding::SendSocket> PlainSend;
    std::unique_ptr<linux_binding::SendSocket> Promiscuous;
  };

  void RebuildHooked() REQUIRES(lock_);
  // The calling thread's HeldSends when it holds now.
  static HeldSends* Holding() noexcept;
  // The interceptor of an adapter with hooks in place; null when it has none.
  linux_binding::Interceptor* HookedInterceptor(wire::AdapterHandle handle) const REQUIRES_SHARED(lock_);
  // Frames for an intercepted adapter: into the calling thread's HeldSends when it holds, else out
  // at once.
  static void Inject(linux_binding::Interceptor& interceptor, wire::AdapterHandle handle, bool upTheStack,
                     std::span<const FrameView> frames) noexcept;
  void EraseIfEmpty(std::map<wire::AdapterHandle, Entry>::iterator at) REQUIRES(lock_);

  HomeNamespace home_;
  platform::Event hooksChanged_;

  platform::Lock netlinkLock_;
  platform::NetlinkSocket netlink_ GUARDED_BY(netlinkLock_);
  platform::FileDescriptor ethtool_;

  platform::SharedLock lock_;
  std::map<wire::AdapterHandle, Entry> entries_ GUARDED_BY(lock_);
  std::vector<HookedAdapter> hooked_ GUARDED_BY(lock_);
  std::uint64_t generation_ GUARDED_BY(lock_) = 0;

  const std::optional<std::int32_t> wakeLimit_;
  std::optional<WakeLatencyRequest> wakeRequest_ GUARDED_BY(lock_);
};

}  // namespace driver::daemon
