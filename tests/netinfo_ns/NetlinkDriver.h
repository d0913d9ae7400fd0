#pragma once

#include <string_view>

#include "driverapi/DriverApi.h"
#include "platform/Netlink.h"

// A driver that knows only what the adapter list asks of it, answered from the interfaces of one
// network namespace: the Ethernet interfaces in the kernel's order, and their link state as the
// daemon reports it (up, or up with carrier where the driver tracks no state: connected).
// Frames and modes are not its business; those calls fail.
namespace netinfo_ns_test {

class NetlinkDriver final : public driverapi::DriverApi {
 public:
  // Answers for the namespace of the calling thread.
  NetlinkDriver() = default;

  bool IsDriverLoaded() override { return true; }
  bool GetTcpipBoundAdaptersInfo(driverapi::AdapterList& list) override;
  bool IsNdiswanIp(std::string_view) override { return false; }
  bool IsNdiswanIpv6(std::string_view) override { return false; }
  bool IsNdiswanBh(std::string_view) override { return false; }
  bool TsrdrvRequest(driverapi::AdapterOidRequest& request, bool set) override;

  bool SetPacketEvent(driverapi::AdapterHandle, platform::Event*) override { return false; }
  bool SetAdapterMode(const driverapi::AdapterMode&) override { return false; }
  bool ReadPackets(driverapi::PacketBatch&) override { return false; }
  bool SendPacketsToAdapter(const driverapi::PacketBatch&) override { return false; }
  bool SendPacketsToMstcp(const driverapi::PacketBatch&) override { return false; }
  bool FlushAdapterPacketQueue(driverapi::AdapterHandle) override { return false; }
  bool GetHwPacketFilter(driverapi::AdapterHandle, std::uint32_t&) override { return false; }
  bool SetHwPacketFilter(driverapi::AdapterHandle, std::uint32_t) override { return false; }

 private:
  platform::NetlinkSocket netlink_;
};

}  // namespace netinfo_ns_test
