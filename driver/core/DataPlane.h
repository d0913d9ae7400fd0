#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace driver {

class AdapterContext;

// One frame handed to the binding for injection; the bytes stay the caller's and are valid only
// during the call.
struct FrameView {
  std::span<const std::uint8_t> Bytes;  // a complete Ethernet frame of 1 to 1514 bytes
  std::uint32_t Dot1q = 0;              // the 802.1Q information the frame was captured with
};

enum class MediaConnectState : std::uint32_t { Unknown = 0, Connected = 1, Disconnected = 2 };
enum class MediaDuplexState : std::uint32_t { Unknown = 0, Half = 1, Full = 2 };
inline constexpr std::uint64_t kLinkSpeedUnknown = ~std::uint64_t{0};

struct LinkState {
  MediaConnectState Connect = MediaConnectState::Unknown;
  MediaDuplexState Duplex = MediaDuplexState::Unknown;
  std::uint64_t TransmitSpeed = kLinkSpeedUnknown;  // bits per second
  std::uint64_t ReceiveSpeed = kLinkSpeedUnknown;
};

// What the core needs from the platform binding (netlink, capture veths, BPF, AF_PACKET sockets).
// The core calls it on the thread of whatever drives the change: a control request, or the
// binding's own call into AdapterTable (Attach, Detach, ResetAll). The hook and promiscuous
// calls of one adapter never overlap; the binding must not call back into the same adapter's
// mode or packet filter from inside them, nor wait there for its own lifecycle thread (a pause
// waiting for this request would then only end at its bound).
class DataPlane {
 public:
  virtual ~DataPlane() = default;

  // Out on the wire / up the host's stack as if received, in order, as one batch. Only called for
  // a running adapter. Frames the kernel then refuses are lost, as a frame lost on the wire is.
  virtual void SendToAdapter(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept = 0;
  virtual void IndicateToProtocols(const AdapterContext& adapter, std::span<const FrameView> frames) noexcept = 0;
  // Whether IndicateToProtocols has a way up the stack for the adapter now; without one the
  // request fails instead of losing its frames unseen.
  virtual bool IndicatesToProtocols(const AdapterContext& /*adapter*/) noexcept { return true; }

  // Takes or drops the daemon's promiscuous membership on the interface. False when the system
  // refused; the stored packet filter then stays as it was.
  virtual bool SetPromiscuous(const AdapterContext& adapter, bool on) = 0;

  // Nothing when the interface cannot be asked (it is going away).
  virtual std::optional<LinkState> QueryLinkState(const AdapterContext& adapter) = 0;

  // Interception exists only while an adapter's mode is not 0: InstallHooks when it leaves 0,
  // RemoveHooks when it returns to 0 or the adapter is detached with hooks in place, UpdateHooks
  // when it changes between two non-zero modes (the hooks' own copy of the mode, for listen and
  // foreign rules decided in the kernel). A false return leaves the mode as it was.
  virtual bool InstallHooks(const AdapterContext& adapter, std::uint32_t mode) = 0;
  virtual bool UpdateHooks(const AdapterContext& adapter, std::uint32_t mode) = 0;
  virtual void RemoveHooks(const AdapterContext& adapter) noexcept = 0;
};

}  // namespace driver
