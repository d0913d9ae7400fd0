#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driverapi/DriverApi.h"
#include "platform/Clock.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace platform {
class Event;
}

namespace driverapi {

// The packet driver in process, for the engine's tests and benchmarks. A test adds adapters,
// feeds frames in with Arrive as if the wire or the host's stack had produced them, and inspects
// what the engine sent, the adapters' state and the order of the control calls. Failures can be
// injected per kind of call.
//
// Every method may be called from any thread. The driver owns its queues and records; a registered
// event stays owned by the caller, who keeps it alive until it is unregistered (SetPacketEvent with
// null) or the adapter is removed. The clock must outlive the driver; it stamps sent frames only.
class SimulatedDriver final : public DriverApi {
 public:
  struct AdapterSpec {
    std::string Name;  // interface name; the device name is "\DEVICE\" + Name
    std::array<std::uint8_t, 6> Mac{};
    std::uint32_t Medium = NdisMedium802_3;
    std::uint16_t Mtu = 1500;
    bool Connected = true;
    bool Ndiswan = false;
    std::uint32_t HwFilter = 0x0B;
  };

  // A frame the client sent through the driver, or one that passed without being redirected.
  struct SentFrame {
    AdapterHandle Adapter;
    std::uint32_t Direction;
    std::uint32_t Flags;
    std::uint32_t Dot1q;
    std::vector<std::uint8_t> Bytes;
    platform::Clock::Monotonic::time_point Time;
    std::array<std::uint8_t, 16> DriverReserved2{};  // as the sender left them
  };

  struct SendCall {
    AdapterHandle Adapter;
    int Count;
    bool ToStack;  // SendPacketsToMstcp rather than SendPacketsToAdapter
  };

  enum class Call {
    IsDriverLoaded,
    GetTcpipBoundAdaptersInfo,
    TsrdrvRequest,
    SetPacketEvent,
    SetAdapterMode,
    ReadPackets,
    SendPacketsToAdapter,
    SendPacketsToMstcp,
    FlushAdapterPacketQueue,
    GetHwPacketFilter,
    SetHwPacketFilter,
  };

  explicit SimulatedDriver(const platform::Clock& clock = platform::Clock::System());
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;

  // --- DriverApi ---
  bool IsDriverLoaded() override;
  bool GetTcpipBoundAdaptersInfo(AdapterList& list) override;
  bool IsNdiswanIp(std::string_view adapterName) override;
  bool IsNdiswanIpv6(std::string_view adapterName) override;
  bool IsNdiswanBh(std::string_view adapterName) override;
  bool TsrdrvRequest(AdapterOidRequest& request, bool set) override;
  bool SetPacketEvent(AdapterHandle adapter, platform::Event* event) override;
  bool SetAdapterMode(const AdapterMode& mode) override;
  bool ReadPackets(PacketBatch& batch) override;
  bool SendPacketsToAdapter(const PacketBatch& batch) override;
  bool SendPacketsToMstcp(const PacketBatch& batch) override;
  // Sends are recorded and answered at once.
  bool SendsPromptly() const noexcept override { return true; }
  // What SetSendLag said; none at first, as a driver that measures nothing.
  std::optional<SendLags> SendLag() const noexcept override;
  bool FlushAdapterPacketQueue(AdapterHandle adapter) override;
  bool GetHwPacketFilter(AdapterHandle adapter, std::uint32_t& filter) override;
  bool SetHwPacketFilter(AdapterHandle adapter, std::uint32_t filter) override;
  // Not in the call log: the engine asks once a second.
  bool GetAdapterStatistics(AdapterHandle adapter, AdapterStatistics& statistics) override;

  // --- Adapters ---
  // Handles are never reused, so a removed adapter's handle stays unknown to every call.
  AdapterHandle AddAdapter(const AdapterSpec& setup);
  void RemoveAdapter(AdapterHandle adapter);
  void SetConnected(AdapterHandle adapter, bool connected);

  // --- Frames in ---
  // A frame the adapter sends (PACKET_FLAG_ON_SEND) or receives (PACKET_FLAG_ON_RECEIVE). True when
  // the adapter's mode redirects that direction and the frame was queued for the client; false when
  // it passed normally (see PassedNormally) or was refused (unknown adapter or direction, longer
  // than kMaxFrameSize).
  bool Arrive(AdapterHandle adapter, std::uint32_t direction, std::span<const std::uint8_t> frame,
              std::uint32_t dot1q = 0);
  // The lag SendLag reports from now on.
  void SetSendLag(std::optional<SendLags> lag);
  // Caps the frames one ReadPackets hands out; 0 lifts the cap.
  void SetReadLimit(int frames);
  // The next `times` ReadPackets calls on a known adapter answer true with no frames.
  void ReturnEmptySuccess(int times);
  // For benchmarks, where Arrive's allocation per frame would outweigh the engine: ReadPackets serves
  // `frames` round-robin, frames[i] travelling in directions[i], after the frames Arrive queued, until
  // `total` were served. Like a queue it stops at a frame whose direction the mode does not redirect.
  // The packet event is set on installing a source with frames to serve, and whenever the mode starts
  // redirecting the next one; registering an event sets it too while that frame is ready. Replaces
  // the adapter's earlier source; `total` 0 removes it; an unknown adapter is ignored. Throws
  // std::invalid_argument for lists of different lengths, no frames for a non-zero total, a frame
  // longer than kMaxFrameSize or an unknown direction.
  void SetFrameSource(AdapterHandle adapter, std::vector<std::vector<std::uint8_t>> frames,
                      std::vector<std::uint32_t> directions, std::uint64_t total);
  // Frames the adapter's current source has served (0 without one).
  std::uint64_t SourceServed(AdapterHandle adapter) const;

  // --- Frames out ---
  std::vector<SentFrame> SentToAdapter() const;
  std::vector<SentFrame> SentToStack() const;
  std::vector<SendCall> SendCalls() const;
  std::vector<SentFrame> PassedNormally() const;
  // Waits until at least that many frames went each way since the last ClearSent; counts frames
  // whether or not they are recorded. Answers whether they did within the timeout (negative: no
  // limit).
  bool WaitForSent(std::size_t toAdapter, std::size_t toStack, std::chrono::milliseconds timeout);
  // Forgets sent and passed frames, send calls and the counts, including SentCount.
  void ClearSent();
  // Off: sends are counted only, no frames or send calls are stored (for benchmarks).
  void SetRecordFrames(bool record);
  // Frames sent both ways since the last ClearSent.
  std::uint64_t SentCount() const { return sentCount_.load(std::memory_order_acquire); }
  bool WaitForSentCount(std::uint64_t frames, std::chrono::milliseconds timeout);

  // --- State (0 / false for an unknown adapter) ---
  std::uint32_t Mode(AdapterHandle adapter) const;
  std::uint32_t HwFilter(AdapterHandle adapter) const;
  bool HasPacketEvent(AdapterHandle adapter) const;
  std::size_t Queued(AdapterHandle adapter) const;
  int FlushCount(AdapterHandle adapter) const;
  // Frames the driver drops on its own side, as when its buffers are full; reported by
  // GetAdapterStatistics.
  void AddDropped(AdapterHandle adapter, std::uint64_t frames);

  // --- Control call log ---
  // Entries such as "SetAdapterMode(4096,3)": handles and modes in decimal, filters and OIDs in
  // hex. ReadPackets and sends appear only when they fail (an empty queue is not a failure).
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // --- Failure injection ---
  // The next `times` calls of that kind fail; -1 fails every call until FailCalls(call, 0).
  void FailCalls(Call call, int times = -1);

 private:
  struct QueuedFrame {
    std::uint32_t Direction;
    std::uint32_t Dot1q;
    std::vector<std::uint8_t> Bytes;
  };

  struct FrameSource {
    std::vector<std::vector<std::uint8_t>> Frames;
    std::vector<std::uint32_t> Directions;
    std::uint64_t Total = 0;
    std::uint64_t Served = 0;
    std::size_t Next = 0;  // index of the next frame to serve

    bool Left() const { return Served < Total; }
  };

  struct Adapter {
    AdapterHandle Handle;
    AdapterSpec Setup;
    std::uint32_t Mode = 0;
    platform::Event* PacketEvent = nullptr;  // owned by the client
    std::deque<QueuedFrame> Queue;
    FrameSource Source;
    int Flushes = 0;
    std::uint64_t Dropped = 0;
  };

  static constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::SetHwPacketFilter) + 1;

  Adapter* Find(AdapterHandle handle) REQUIRES(lock_);
  const Adapter* Find(AdapterHandle handle) const REQUIRES(lock_);
  bool Failing(Call call) REQUIRES(lock_);
  // How many source frames the next read may take, at most `room`.
  static std::size_t SourceReady(const Adapter& adapter, std::size_t room);
  void Log(std::string entry, bool ok) REQUIRES(lock_);
  bool IsNdiswan(std::string_view adapterName, const char* call);
  bool Send(const PacketBatch& batch, bool toStack);
  bool WaitUntilSent(std::uint64_t toAdapter, std::uint64_t toStack, std::uint64_t total,
                     std::chrono::milliseconds timeout);

  const platform::Clock& clock_;
  mutable platform::Lock lock_;
  std::condition_variable_any sentChanged_;
  std::vector<Adapter> adapters_ GUARDED_BY(lock_);  // in the order added: the list's order
  AdapterHandle nextHandle_ GUARDED_BY(lock_) = 0x1000;
  std::array<int, kCallKinds> failures_ GUARDED_BY(lock_){};
  std::vector<std::string> calls_ GUARDED_BY(lock_);
  int readLimit_ GUARDED_BY(lock_) = 0;
  int emptySuccesses_ GUARDED_BY(lock_) = 0;
  bool recordFrames_ GUARDED_BY(lock_) = true;
  std::vector<SentFrame> sentToAdapter_ GUARDED_BY(lock_);
  std::vector<SentFrame> sentToStack_ GUARDED_BY(lock_);
  std::vector<SendCall> sendCalls_ GUARDED_BY(lock_);
  std::vector<SentFrame> passedNormally_ GUARDED_BY(lock_);
  std::uint64_t countToAdapter_ GUARDED_BY(lock_) = 0;
  std::uint64_t countToStack_ GUARDED_BY(lock_) = 0;
  int sentWaiters_ GUARDED_BY(lock_) = 0;
  // Written under lock_ together with the two counts, read without it.
  std::atomic<std::uint64_t> sentCount_{0};
  // The figures SendLag answers, in nanoseconds; while sendLagNs_ is below 0 it answers none.
  std::atomic<std::int64_t> sendLagNs_{-1};
  std::atomic<std::int64_t> quietSendLagNs_{0};
};

}  // namespace driverapi
