// Indications up the stack on the real binding: only an intercepted adapter has a way up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "wire/ControlCodes.h"
#include "driver/core/Modes.h"
#include "driver/core/RecordBytes.h"
#include "wire/Status.h"
#include "tests/driver_daemon/DaemonRig.h"

namespace driver_daemon_test {
namespace {

TEST(Indication, FailsOnAnIdleAdapterAndGoesOnAnInterceptedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and BPF";
  DaemonRig rig;
  const driverapi::AdapterHandle handle = rig.InsideHandle();
  ASSERT_NE(handle, 0u);
  // Indicating before the adapter is attached and running could fail for another reason than its
  // mode, so the test first waits on the daemon's monitor for both conditions.
  ASSERT_TRUE(WaitUntil(rig.Daemon().Monitor(), [&] {
    const auto adapter = rig.Daemon().Adapters().FindAttached(handle);
    return adapter && adapter->IsRunning();
  }));

  auto packet = std::make_unique<driverapi::PacketBuffer>();
  // The whole buffer is zeroed, so only Length and the destination address set below carry values.
  std::memset(static_cast<void*>(packet.get()), 0, sizeof *packet);
  packet->Length = 60;
  std::memset(packet->Frame, 0xFF, 6);  // a broadcast the stack drops as not for it
  driverapi::PacketBuffer* const pointers[] = {packet.get()};
  std::uint8_t record[16] = {};
  // The request record carries the adapter handle at offset 0, and the rest of its 16 bytes stays
  // zero.
  driver::StoreField(std::span(record), 0, handle);
  const auto indicate = [&] {
    driver::RequestArgs args;
    args.Input = record;
    args.Packets = pointers;
    return rig.Session().Handle(wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS, args).Status;
  };

  // With mode 0 the adapter is idle and the request is refused. It succeeds while both redirect
  // modes are on, and is refused again once the mode goes back to 0.
  EXPECT_EQ(indicate(), wire::STATUS_NOT_SUPPORTED);
  ASSERT_EQ(rig.SetMode(handle, driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
  EXPECT_EQ(indicate(), wire::STATUS_SUCCESS);
  ASSERT_EQ(rig.SetMode(handle, 0), wire::STATUS_SUCCESS);
  EXPECT_EQ(indicate(), wire::STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace driver_daemon_test
