/*
 * Drives the control device through RequestRig, which sends a request code with an input record
 * and an output buffer against one running adapter, then checks the status, the returned byte
 * count and the side effects. The tests cover fixed answers, unknown and unsupported codes, and
 * adapters that are not running. They also cover mode changes and the hook calls these cause on
 * the fake data plane, queue size and flush, and event registration. Last come the effects of
 * closing sessions on adapters, queues, events and the open count. Each test builds its own rig,
 * so no state passes from one test to the next.
 */
#include "driver/core/ControlDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"

using namespace std::chrono_literals;

namespace {

using drivertest::EventFor;
using drivertest::FieldAt;
using drivertest::Record;
using drivertest::RequestRig;
using Kind = drivertest::FakeDataPlane::Kind;

// Waits with a zero timeout, so it only reports whether the event is signalled at that moment and
// never blocks; a result of 0, the index of the one event passed, counts as signalled.
bool Signalled(platform::Event& event) { return platform::WaitAny({&event}, 0ms) == 0; }

TEST(ControlDevice, AnswersVersionPoolSizeAndAdapterList) {
  RequestRig rig;
  // One four-byte output serves both requests, since each answers a single 32-bit value.
  std::vector<std::uint8_t> four(4);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_VERSION, {}, four).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint32_t>(four, 0), 0x06013000u);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_POOL_SIZE, {}, four).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint32_t>(four, 0), 64u);

  // The buffer is ten bytes longer than the list and filled with 0xEE, so any write beyond the
  // 8836 bytes reported would show in the first spare byte.
  std::vector<std::uint8_t> list(sizeof(wire::AdapterList) + 10, 0xEE);
  const auto result = rig.Call(wire::IOCTL_TSRDRV_GET_ADAPTER_LIST, {}, list);
  ASSERT_EQ(result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(result.BytesReturned, 8836u);
  EXPECT_EQ(FieldAt<std::uint32_t>(list, 0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.data() + offsetof(wire::AdapterList, Names)), "\\DEVICE\\eth0");
  // The handle in the list must be the one the rig uses for its adapter, so later requests can
  // name the adapter by it.
  EXPECT_EQ(FieldAt<wire::AdapterHandle>(list, offsetof(wire::AdapterList, Handles)), rig.Handle());
  EXPECT_EQ(FieldAt<std::uint16_t>(list, offsetof(wire::AdapterList, Mtu)), 1500u);
  EXPECT_EQ(list[8836], 0xEE) << "nothing written past the list";
}

TEST(ControlDevice, UnknownCodesFailAndSharedMemoryWithoutRingsIsNotSupported) {
  RequestRig rig;
  std::vector<std::uint8_t> output(64);
  // Codes the device does not know, zero included, fail with INVALID_PARAMETER even when the
  // record names a running adapter.
  for (const std::uint32_t code : {0x83002144u, 0x830020BCu, 0x83002154u, 0x12345678u, 0u}) {
    EXPECT_EQ(rig.Call(code, Record().U64(rig.Handle()), output).Status, wire::STATUS_INVALID_PARAMETER)
        << std::hex << code;
  }
  // These two codes are known to the device but answer NOT_SUPPORTED in this rig, which is
  // distinct from the unknown-code status above.
  for (const std::uint32_t code : {wire::IOCTL_TSRDRV_MAP_SHARED_MEMORY, wire::IOCTL_TSRDRV_ADD_SHARED_MEMORY}) {
    EXPECT_EQ(rig.Call(code, Record().U64(rig.Handle()), output).Status, wire::STATUS_NOT_SUPPORTED)
        << std::hex << code;
  }
}

// Builds three adapters that are not running: one attached but never restarted, one restarted and
// then detached, and one restarted and then paused. It adds a handle that was never issued and
// handle 0. Every request below must treat all five alike.
TEST(ControlDevice, PausedAdapterFailsLikeAnUnknownOne) {
  RequestRig rig;
  // READ_PACKET and the batch reads below need a queued frame on the running adapter.
  rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
  // Loads buffer 0 with a frame addressed elsewhere, for the requests below that move one packet.
  rig.Buffer(0, drivertest::MakeFrame(60, drivertest::kForeignAddress));
  const auto paused = rig.table.Attach({.Name = "eth1"});  // attached, never restarted
  const auto gone = rig.table.Attach({.Name = "eth2"});
  rig.table.Restart(gone->Handle(), 1500);
  rig.table.Detach(gone->Handle());
  const auto stopped = rig.table.Attach({.Name = "eth3"});
  rig.table.Restart(stopped->Handle(), 1500);
  rig.table.Pause(stopped->Handle());

  // packets is passed to Call as its fourth argument: 1 for the requests that carry frames and 0
  // for the rest.
  const struct {
    std::uint32_t code;
    std::vector<std::uint8_t> (*record)(wire::AdapterHandle);
    std::size_t packets;
  } requests[] = {
      {wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, [](auto h) { return Record().U64(h).U32(3).bytes; }, 0},
      {wire::IOCTL_TSRDRV_GET_ADAPTER_MODE, [](auto h) { return Record().U64(h).U32(0).bytes; }, 0},
      {wire::IOCTL_TSRDRV_GET_QUEUE_SIZE, [](auto h) { return Record().U64(h).bytes; }, 0},
      {wire::IOCTL_TSRDRV_FLUSH_QUEUE, [](auto h) { return Record().U64(h).bytes; }, 0},
      {wire::IOCTL_TSRDRV_SET_PACKET_EVENT, [](auto h) { return Record().U64(h).U64(0).bytes; }, 0},
      {wire::IOCTL_TSRDRV_READ_PACKET, [](auto h) { return Record().U64(h).U64(1).bytes; }, 1},
      {wire::IOCTL_TSRDRV_SEND_TO_ADAPTER, [](auto h) { return Record().U64(h).U64(1).bytes; }, 1},
      {wire::IOCTL_TSRDRV_READ_BATCH, [](auto h) { return Record().U64(h).U32(1).U32(0).U64(1).bytes; }, 1},
      {wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS,
       [](auto h) { return Record().U64(h).U32(1).U32(0).U64(1).bytes; }, 1},
      {wire::IOCTL_TSRDRV_QUERY_OID,
       [](auto h) { return Record().U64(h).U32(wire::OID_GEN_MAXIMUM_FRAME_SIZE).U32(4).U32(0).bytes; }, 0},
  };
  for (const auto& request : requests) {
    for (const wire::AdapterHandle handle :
         {paused->Handle(), gone->Handle(), stopped->Handle(), rig.Handle() + 1000, wire::AdapterHandle{0}}) {
      const auto input = request.record(handle);
      // The output has the size of the input and is filled with 0xEE, so the zero byte count
      // checked below shows that nothing was answered.
      std::vector<std::uint8_t> output(input.size(), 0xEE);
      const auto result = rig.Call(request.code, input, output, request.packets);
      EXPECT_EQ(result.Status, wire::STATUS_INVALID_PARAMETER) << std::hex << request.code << " " << handle;
      EXPECT_EQ(result.BytesReturned, 0u);
    }
    // The running adapter answers the same request.
    const auto input = request.record(rig.Handle());
    std::vector<std::uint8_t> output(input.size(), 0xEE);
    EXPECT_EQ(rig.Call(request.code, input, output, request.packets).Status, wire::STATUS_SUCCESS)
        << std::hex << request.code;
    // Flush empties the queue and READ_PACKET takes its frame, so a new frame is queued after each
    // of them for the next request in the list that reads.
    if (request.code == wire::IOCTL_TSRDRV_FLUSH_QUEUE || request.code == wire::IOCTL_TSRDRV_READ_PACKET)
      rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
  }
  // The SET_ADAPTER_MODE request to mode 3 failed against both adapters, so both stay at mode 0.
  EXPECT_EQ(paused->Mode(), 0u);
  EXPECT_EQ(stopped->Mode(), 0u);
}

// Hooks change only when the mode crosses zero: 0 to non-zero installs, non-zero to 0 removes,
// non-zero to another non-zero updates, and setting the current mode calls nothing.
TEST(ControlDevice, ModeRequestsSwitchHooksOnlyAcrossZero) {
  RequestRig rig;
  const auto setMode = [&](std::uint32_t mode) {
    return rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(mode)).Status;
  };
  const auto getMode = [&] {
    std::vector<std::uint8_t> output(12);
    // The mode field of the input carries 0xFFFF, and the reply still reports the adapter's real
    // mode. The 12-byte reply holds the handle at offset 0 and the mode at offset 8.
    EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(0xFFFF), output).Status,
              wire::STATUS_SUCCESS);
    EXPECT_EQ(FieldAt<wire::AdapterHandle>(output, 0), rig.Handle());
    return FieldAt<std::uint32_t>(output, 8);
  };

  // Traced in order: 0 to 0 calls nothing, 0 to 3 installs, 3 to 3 calls nothing, 3 to 4 and 4 to
  // 0x10 update, 0x10 to 0 removes, 0 to 0 calls nothing, and 0 to 8 installs again.
  const struct {
    std::uint32_t mode;
    std::vector<Kind> calls;
  } steps[] = {
      {0, {}},
      {3, {Kind::Install}},
      {3, {}},
      {4, {Kind::Update}},
      {0x10, {Kind::Update}},
      {0, {Kind::Remove}},
      {0, {}},
      {8, {Kind::Install}},
  };
  for (const auto& step : steps) {
    rig.plane.Clear();
    EXPECT_EQ(setMode(step.mode), wire::STATUS_SUCCESS);
    EXPECT_EQ(getMode(), step.mode);
    std::vector<Kind> kinds;
    for (const auto& call : rig.plane.Calls()) {
      kinds.push_back(call.What);
      EXPECT_EQ(call.Adapter, rig.Handle());
      // Remove is recorded with mode 0, so only Install and Update carry the new mode.
      if (call.What != Kind::Remove) {
        EXPECT_EQ(call.Mode, step.mode);
      }
    }
    EXPECT_EQ(kinds, step.calls) << "to mode " << step.mode;
  }
}

// A refused install leaves the adapter at 0 with STATUS_UNSUCCESSFUL, and a refused update leaves
// it at 3, not at the 4 that was asked for.
TEST(ControlDevice, RefusedHooksLeaveTheModeAsItWas) {
  RequestRig rig;
  rig.plane.failHooks = true;
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(3)).Status,
            wire::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.adapter->Mode(), 0u);
  rig.plane.failHooks = false;
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(3)).Status,
            wire::STATUS_SUCCESS);
  rig.plane.failHooks = true;
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(4)).Status,
            wire::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.adapter->Mode(), 3u);
}

TEST(ControlDevice, QueueSizeAndFlush) {
  RequestRig rig;
  const auto queueSize = [&] {
    std::vector<std::uint8_t> output(4);
    EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_QUEUE_SIZE, Record().U64(rig.Handle()), output).Status,
              wire::STATUS_SUCCESS);
    return FieldAt<std::uint32_t>(output, 0);
  };
  EXPECT_EQ(queueSize(), 0u);
  for (int i = 0; i < 3; ++i) rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
  EXPECT_EQ(queueSize(), 3u);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_FLUSH_QUEUE, Record().U64(rig.Handle())).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(queueSize(), 0u);
  // Flushing hands every dropped frame's buffer back to the pool, so the count of free buffers
  // equals the pool size again.
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
}

// A non-zero field with an event registers it, and a second registration replaces the first. A
// zero field unregisters.
TEST(ControlDevice, EventRequestsRegisterReplaceAndDrop) {
  RequestRig rig;
  platform::Event first, second;
  std::vector<std::uint8_t> none;
  const auto set = [&](std::uint64_t field, driver::EventRef event) {
    return rig.Call(wire::IOCTL_TSRDRV_SET_PACKET_EVENT, Record().U64(rig.Handle()).U64(field), none, 0,
                    std::move(event))
        .Status;
  };
  const auto deliver = [&] { rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress)); };

  ASSERT_EQ(set(1, EventFor(first)), wire::STATUS_SUCCESS);
  deliver();
  EXPECT_TRUE(Signalled(first));
  ASSERT_EQ(set(2, EventFor(second)), wire::STATUS_SUCCESS);
  deliver();
  EXPECT_FALSE(Signalled(first));
  EXPECT_TRUE(Signalled(second));
  // A zero field unregisters, even when an event comes along.
  ASSERT_EQ(set(0, EventFor(first)), wire::STATUS_SUCCESS);
  deliver();
  EXPECT_FALSE(Signalled(first));
  EXPECT_FALSE(Signalled(second));
  // An event named but not passed fails and leaves none registered.
  ASSERT_EQ(set(1, EventFor(second)), wire::STATUS_SUCCESS);
  // After this call fails, the last check shows that the earlier registration of second is gone as
  // well.
  EXPECT_EQ(set(1, nullptr), wire::STATUS_INVALID_PARAMETER);
  deliver();
  EXPECT_FALSE(Signalled(second));
}

// A non-zero field registers the list event, and both attaching with a restart and detaching
// signal it; once field 0 unregisters it, a detach no longer does.
TEST(ControlDevice, AdapterListEventFollowsAdapterChanges) {
  RequestRig rig;
  platform::Event list;
  std::vector<std::uint8_t> none;
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT, Record().U64(5), none, 0, EventFor(list)).Status,
            wire::STATUS_SUCCESS);
  const auto added = rig.table.Attach({.Name = "eth1"});
  rig.table.Restart(added->Handle(), 1500);
  EXPECT_TRUE(Signalled(list));
  rig.table.Detach(added->Handle());
  EXPECT_TRUE(Signalled(list));
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT, Record().U64(0)).Status, wire::STATUS_SUCCESS);
  rig.table.Detach(rig.Handle());
  EXPECT_FALSE(Signalled(list));
}

TEST(ControlDevice, ClosingTheLastSessionResetsEveryAdapter) {
  // The startup mode is the mode every adapter returns to when the last session closes; the
  // adapter starts in it too, as the next assertion checks.
  RequestRig rig({.MTUDecrement = 0, .StartupMode = driver::MODE_RECV_LISTEN, .PoolSize = 0});
  const auto other = rig.table.Attach({.Name = "eth1"});
  rig.table.Restart(other->Handle(), 1500);
  ASSERT_EQ(rig.adapter->Mode(), driver::MODE_RECV_LISTEN);

  driver::ControlDevice::Session second = rig.device.Open();
  EXPECT_EQ(rig.device.OpenCount(), 2);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(3)).Status,
            wire::STATUS_SUCCESS);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(other->Handle()).U32(0)).Status,
            wire::STATUS_SUCCESS);
  rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
  platform::Event packets;
  driver::EventRef event = EventFor(packets);
  // The weak pointer watches the event the device holds without keeping it alive, so an expired
  // pointer shows that the device has released it.
  const std::weak_ptr<driver::EventHandle> watch = event;
  std::vector<std::uint8_t> none;
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_PACKET_EVENT, Record().U64(rig.Handle()).U64(1), none, 0,
                     std::move(event))
                .Status,
            wire::STATUS_SUCCESS);

  // With one session left open, nothing is reset: the mode, the queued frame and the event remain.
  second.Close();
  EXPECT_EQ(rig.device.OpenCount(), 1);
  EXPECT_EQ(rig.adapter->Mode(), 3u) << "another client is still there";
  EXPECT_EQ(rig.adapter->Queue().Length(), 1u);

  // The plane log is cleared so the counts below show only the hook calls made by the last close.
  rig.plane.Clear();
  rig.session.Close();
  EXPECT_EQ(rig.device.OpenCount(), 0);
  EXPECT_EQ(rig.adapter->Mode(), driver::MODE_RECV_LISTEN);
  EXPECT_EQ(other->Mode(), driver::MODE_RECV_LISTEN);
  EXPECT_EQ(rig.adapter->Queue().Length(), 0u);
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size());
  EXPECT_TRUE(watch.expired());
  // Resetting takes the rig adapter from 3 to the startup mode, which is one Update, and takes the
  // other adapter from 0 to the startup mode, which is one Install.
  EXPECT_EQ(rig.plane.CallsOf(Kind::Update).size(), 1u);
  EXPECT_EQ(rig.plane.CallsOf(Kind::Install).size(), 1u);
  rig.session.Close();
  EXPECT_EQ(rig.device.OpenCount(), 0) << "closing twice counts once";
}

// A moved-from session fails every request, yet the open count stays at 1 because the moved-to
// session holds the opening. A session closes when it goes out of scope.
TEST(ControlDevice, ClosedOrMovedFromSessionsFailRequests) {
  RequestRig rig;
  std::vector<std::uint8_t> four(4);
  driver::ControlDevice::Session moved = std::move(rig.session);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_VERSION, {}, four).Status, wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig.device.OpenCount(), 1);
  {
    driver::ControlDevice::Session scoped = rig.device.Open();
    EXPECT_EQ(rig.device.OpenCount(), 2);
  }
  EXPECT_EQ(rig.device.OpenCount(), 1);
  moved.Close();
  EXPECT_EQ(rig.device.OpenCount(), 0);
}

}  // namespace
