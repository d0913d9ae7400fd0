#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "driverapi/Records.h"

namespace platform {
class Event;
}

namespace driverapi {

// How long delayed frames handed back have lately taken from their release stamp (the one the
// engine writes into each, wire/CaptureStamp.h) to the wire: zero until measured.
struct SendLags {
  // At least, for frames in a stream.
  std::chrono::nanoseconds Busy{0};
  // Typically (the median), for a frame released after a quiet spell (wire::kQuietReleaseGap).
  std::chrono::nanoseconds Quiet{0};
  bool operator==(const SendLags&) const = default;
};

// The driver API as the program sees it: one open driver handle. Every call answers false for
// failure, as the library's zero result does. The engine and netinfo receive a reference; the
// implementation behind it is the daemon's client (tsrapi) or, in tests, SimulatedDriver.
class DriverApi {
 public:
  virtual ~DriverApi() = default;

  virtual bool IsDriverLoaded() = 0;
  virtual bool GetTcpipBoundAdaptersInfo(AdapterList& list) = 0;
  virtual bool IsNdiswanIp(std::string_view adapterName) = 0;
  virtual bool IsNdiswanIpv6(std::string_view adapterName) = 0;
  virtual bool IsNdiswanBh(std::string_view adapterName) = 0;
  // `request` is followed by request.Length data bytes; `set` false queries, true sets.
  virtual bool TsrdrvRequest(AdapterOidRequest& request, bool set) = 0;

  // The event is signalled whenever frames are queued for the adapter; null unregisters.
  virtual bool SetPacketEvent(AdapterHandle adapter, platform::Event* event) = 0;
  virtual bool SetAdapterMode(const AdapterMode& mode) = 0;
  // Fills up to batch.PacketCount buffers in queue order and sets PacketsDone; false when nothing
  // was queued.
  virtual bool ReadPackets(PacketBatch& batch) = 0;
  // The first batch.PacketCount frames out on the adapter / up to its protocol stack.
  virtual bool SendPacketsToAdapter(const PacketBatch& batch) = 0;
  virtual bool SendPacketsToMstcp(const PacketBatch& batch) = 0;
  // Whether a send returns as soon as the frames are handed over, never waiting on the driver's
  // answer or work, so that a thread that must not stall may call it itself.
  virtual bool SendsPromptly() const noexcept { return false; }
  // What the driver measured of the way from a delayed frame's release to the wire. None when it
  // does not measure it; the engine then stamps nothing.
  virtual std::optional<SendLags> SendLag() const noexcept { return std::nullopt; }
  virtual bool FlushAdapterPacketQueue(AdapterHandle adapter) = 0;
  virtual bool GetHwPacketFilter(AdapterHandle adapter, std::uint32_t& filter) = 0;
  virtual bool SetHwPacketFilter(AdapterHandle adapter, std::uint32_t filter) = 0;
  // The daemon's own counters of the adapter since it was attached. A driver that keeps none
  // answers false.
  virtual bool GetAdapterStatistics(AdapterHandle /*adapter*/, AdapterStatistics& /*statistics*/) { return false; }
};

// The 1-based position of the adapter whose device name is `name` (compared up to its first zero
// byte, at most 256 bytes), or -1.
int FindAdapterIndex(const AdapterList& list, std::string_view name);

// The adapters `list` holds: its count, at most kMaxAdapters.
std::size_t ListedCount(const AdapterList& list);
// The device name at `index` (0-based), up to its first zero byte.
std::string_view DeviceName(const AdapterList& list, std::size_t index);
// The interface a device name ("\DEVICE\" and the interface name) stands for: what follows its
// first seven characters and the backslash after them, as the program reads it; none when the
// name is too short or has no backslash there.
std::optional<std::string_view> InterfaceNameOf(std::string_view device);

}  // namespace driverapi
