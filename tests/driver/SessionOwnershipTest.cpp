// Two clients of one daemon: what one session sets up is its own, and goes when it closes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "driver/core/ControlDevice.h"
#include "wire/Status.h"

namespace {

using drivertest::EventFor;
using drivertest::MakeFrame;
using drivertest::Record;
using drivertest::RequestRig;
using Kind = drivertest::FakeDataPlane::Kind;
using Session = driver::ControlDevice::Session;

constexpr std::uint32_t kRedirect = driver::MODE_SEND_REDIRECT | driver::MODE_RECV_REDIRECT;

// The rig's session is client A with adapter eth0; client B has a session of its own and eth1.
struct TwoClients {
  explicit TwoClients(driver::Parameters parameters = RequestRig::DefaultParameters()) : rig(parameters) {
    second = rig.table.Attach({.Name = "eth1", .InterfaceIndex = 3});
    rig.table.Restart(second->Handle(), 1500);
  }

  driver::RequestResult On(Session& session, std::uint32_t code, const std::vector<std::uint8_t>& input,
                           std::vector<std::uint8_t>& output, std::size_t packets = 0,
                           driver::EventRef event = nullptr) {
    driver::RequestArgs args;
    args.Input = input;
    args.Output = output;
    args.Event = std::move(event);
    args.Packets = std::span<wire::PacketBuffer* const>(rig.pointers.data(), packets);
    return session.Handle(code, args);
  }
  driver::RequestResult On(Session& session, std::uint32_t code, const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> none;
    return On(session, code, input, none);
  }
  wire::NtStatus SetMode(Session& session, wire::AdapterHandle adapter, std::uint32_t mode) {
    return On(session, wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(adapter).U32(mode)).Status;
  }
  wire::NtStatus SetEvent(Session& session, wire::AdapterHandle adapter, const platform::Event& event) {
    std::vector<std::uint8_t> none;
    return On(session, wire::IOCTL_TSRDRV_SET_PACKET_EVENT, Record().U64(adapter).U64(1), none, 0, EventFor(event))
        .Status;
  }

  RequestRig rig;
  Session& a = rig.session;
  Session b = rig.device.Open();
  std::shared_ptr<driver::AdapterContext> second;
};

// A filter record of 184 bytes whose only set field is the adapter it names (0: every adapter).
Record Filter(wire::AdapterHandle adapter) {
  Record record;
  record.U64(adapter).U32(wire::kFilterOutgoing | wire::kFilterIncoming).U32(wire::kFilterDrop);
  record.Fill(sizeof(wire::StaticFilter) - record.bytes.size(), 0);
  return record;
}

std::vector<std::uint8_t> Table(std::initializer_list<wire::AdapterHandle> adapters) {
  Record record;
  record.U32(static_cast<std::uint32_t>(adapters.size())).U32(0);
  for (const auto adapter : adapters) {
    const std::vector<std::uint8_t> filter = Filter(adapter);
    record.bytes.insert(record.bytes.end(), filter.begin(), filter.end());
  }
  return record;
}

// With either startup mode, a client that goes takes its modes, queue and events with it while
// the other client's adapter stays as that client set it.
TEST(SessionOwnership, ClosingOneSessionUndoesOnlyWhatItSetUp) {
  for (const std::uint32_t startup : {0u, driver::MODE_RECV_LISTEN}) {
    SCOPED_TRACE(startup);
    TwoClients clients({.MTUDecrement = 0, .StartupMode = startup, .PoolSize = 0});
    RequestRig& rig = clients.rig;
    ASSERT_EQ(clients.SetMode(clients.a, rig.Handle(), kRedirect), wire::STATUS_SUCCESS);
    ASSERT_EQ(clients.SetMode(clients.b, clients.second->Handle(), kRedirect), wire::STATUS_SUCCESS);
    platform::Event aPackets, aList, aIdle, bPackets;
    ASSERT_EQ(clients.SetEvent(clients.a, rig.Handle(), aPackets), wire::STATUS_SUCCESS);
    ASSERT_EQ(clients.SetEvent(clients.b, clients.second->Handle(), bPackets), wire::STATUS_SUCCESS);
    // A's event on an adapter nobody owns, and a driver-wide one, go with A too.
    const auto idle = rig.table.Attach({.Name = "eth2", .InterfaceIndex = 4});
    rig.table.Restart(idle->Handle(), 1500);
    ASSERT_EQ(clients.SetEvent(clients.a, idle->Handle(), aIdle), wire::STATUS_SUCCESS);
    std::vector<std::uint8_t> none;
    ASSERT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT, Record().U64(1), none, 0,
                         EventFor(aList))
                  .Status,
              wire::STATUS_SUCCESS);
    rig.QueueFrame(MakeFrame(60, drivertest::kOwnAddress));
    aPackets.Reset();
    const std::size_t freeBefore = rig.pool.NormalFree();

    clients.a.Close();

    EXPECT_EQ(rig.adapter->Mode(), startup);
    EXPECT_EQ(rig.adapter->Owner(), 0u);
    EXPECT_EQ(rig.adapter->Queue().Length(), 0u);
    EXPECT_EQ(rig.pool.NormalFree(), freeBefore + 1) << "A's queued frame went back to the pool";
    if (startup == 0) {
      EXPECT_EQ(rig.plane.CallsOf(Kind::Remove).size(), 1u) << "A's hooks came off";
    }
    EXPECT_EQ(clients.second->Mode(), kRedirect) << "B's adapter stays redirected";
    EXPECT_NE(clients.second->Owner(), 0u);

    // Only B's event is still signalled when frames and list changes come.
    rig.QueueFrame(MakeFrame(60, drivertest::kOwnAddress));
    clients.second->Queue().Deliver(rig.pool.TakeNormal());
    idle->Queue().Deliver(rig.pool.TakeNormal());
    rig.table.Restart(idle->Handle(), 1500);
    EXPECT_EQ(platform::WaitAny({&aPackets, &aIdle, &aList}, std::chrono::milliseconds(0)), -1);
    EXPECT_EQ(platform::WaitAny({&bPackets}, std::chrono::milliseconds(0)), 0);

    // A new client may take A's adapter at once.
    Session c = rig.device.Open();
    EXPECT_EQ(clients.SetMode(c, rig.Handle(), kRedirect), wire::STATUS_SUCCESS);
  }
}

// Every request that would take B's frames or change its adapter is refused to A, and leaves the
// adapter, its queue and its event as they were.
TEST(SessionOwnership, AnotherSessionCannotChangeOrReadAnOwnedAdapter) {
  TwoClients clients;
  RequestRig& rig = clients.rig;
  const wire::AdapterHandle owned = clients.second->Handle();
  ASSERT_EQ(clients.SetMode(clients.b, owned, kRedirect), wire::STATUS_SUCCESS);
  platform::Event bPackets;
  ASSERT_EQ(clients.SetEvent(clients.b, owned, bPackets), wire::STATUS_SUCCESS);
  clients.second->Queue().Deliver(rig.pool.TakeNormal());
  ASSERT_EQ(platform::WaitAny({&bPackets}, std::chrono::milliseconds(0)), 0);

  struct Case {
    const char* Name;
    std::uint32_t Code;
    std::vector<std::uint8_t> Input;
    std::size_t Output;
    std::size_t Packets;
  };
  const std::vector<Case> cases = {
      {"mode 0", wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(owned).U32(0), 0, 0},
      {"mode 3", wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(owned).U32(3), 0, 0},
      {"read one", wire::IOCTL_TSRDRV_READ_PACKET, Record().U64(owned).U64(0x1000), 16, 1},
      {"read batch", wire::IOCTL_TSRDRV_READ_BATCH, Record().U64(owned).U32(1).U32(0).U64(0x1000), 24, 1},
      {"flush", wire::IOCTL_TSRDRV_FLUSH_QUEUE, Record().U64(owned), 0, 0},
      {"packet event", wire::IOCTL_TSRDRV_SET_PACKET_EVENT, Record().U64(owned).U64(0), 0, 0},
      {"filter event", wire::IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT, Record().U64(owned).U64(0), 0, 0},
      {"promiscuous", wire::IOCTL_TSRDRV_SET_OID,
       Record().U64(owned).U32(wire::OID_GEN_CURRENT_PACKET_FILTER).U32(4).U32(0x20), 20, 0},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.Name);
    std::vector<std::uint8_t> output(each.Output);
    EXPECT_EQ(clients.On(clients.a, each.Code, each.Input, output, each.Packets).Status,
              wire::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(clients.second->Mode(), kRedirect);
    EXPECT_EQ(clients.second->Queue().Length(), 1u);
  }
  // The unsorted read passes over B's adapter.
  std::vector<std::uint8_t> unsorted(12);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_READ_UNSORTED, Record().U64(0x2000).U32(4), unsorted, 4).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.second->Queue().Length(), 1u);
  EXPECT_EQ(clients.second->PacketFilter(), driver::kDefaultPacketFilter);
  // B's event was not replaced: it still hears of B's frames.
  clients.second->Queue().Deliver(rig.pool.TakeNormal());
  EXPECT_EQ(platform::WaitAny({&bPackets}, std::chrono::milliseconds(0)), 0);

  // A may still inject onto an adapter nobody owns, and B reads its own frames.
  rig.Buffer(0, MakeFrame(60, drivertest::kForeignAddress));
  std::vector<std::uint8_t> none;
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SEND_TO_ADAPTER, Record().U64(rig.Handle()).U64(0x1000), none, 1)
                .Status,
            wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.plane.CallsOf(Kind::Send).size(), 1u);
  std::vector<std::uint8_t> read(16);
  EXPECT_EQ(clients.On(clients.b, wire::IOCTL_TSRDRV_READ_PACKET, Record().U64(owned).U64(0x1000), read, 1).Status,
            wire::STATUS_SUCCESS);

  // Once B sets mode 0 the adapter is anyone's again.
  ASSERT_EQ(clients.SetMode(clients.b, owned, 0), wire::STATUS_SUCCESS);
  EXPECT_EQ(clients.SetMode(clients.a, owned, kRedirect), wire::STATUS_SUCCESS);
  EXPECT_EQ(clients.SetMode(clients.b, owned, 0), wire::STATUS_INVALID_PARAMETER);
}

// A table change that brings in or takes out a filter able to match frames of an adapter another
// session owns is refused; changes that reach only one's own or unowned adapters are not.
TEST(SessionOwnership, FilterChangesReachingAnotherSessionsAdapterAreRefused) {
  TwoClients clients;
  const wire::AdapterHandle mine = clients.rig.Handle();
  const wire::AdapterHandle theirs = clients.second->Handle();
  ASSERT_EQ(clients.SetMode(clients.b, theirs, kRedirect), wire::STATUS_SUCCESS);
  driver::StaticFilters& table = clients.rig.filters;

  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({mine, theirs})).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({0})).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Filter(theirs)).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.Count(), 0u);

  ASSERT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({mine})).Status, wire::STATUS_SUCCESS);
  ASSERT_EQ(clients.On(clients.b, wire::IOCTL_TSRDRV_ADD_FILTER_FRONT, Filter(theirs)).Status, wire::STATUS_SUCCESS);
  ASSERT_EQ(table.Count(), 2u);
  // B's filter is at index 0: A may neither take it out nor replace the table holding it.
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(0)).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_RESET_FILTER_TABLE, {}).Status, wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({mine})).Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(1)).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(table.Count(), 1u);
}

// The table goes with the session that changed it last, not with any other.
TEST(SessionOwnership, ClosingTheSessionThatLastChangedTheTableEmptiesIt) {
  TwoClients clients;
  driver::StaticFilters& table = clients.rig.filters;
  ASSERT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({0, 0})).Status,
            wire::STATUS_SUCCESS);
  Session c = clients.rig.device.Open();
  c.Close();
  EXPECT_EQ(table.Count(), 2u) << "a session that never touched the table";
  clients.a.Close();
  EXPECT_EQ(table.Count(), 0u);

  ASSERT_EQ(clients.On(clients.b, wire::IOCTL_TSRDRV_SET_FILTER_TABLE, Table({0})).Status, wire::STATUS_SUCCESS);
  Session d = clients.rig.device.Open();
  d.Close();
  EXPECT_EQ(table.Count(), 1u);
}

// Without a way up the stack (no hooks on an idle adapter) an indication fails visibly instead of
// being lost; with the hooks of a non-zero mode it goes.
TEST(SessionOwnership, IndicationOntoAnAdapterWithoutAWayUpFails) {
  TwoClients clients;
  RequestRig& rig = clients.rig;
  rig.plane.upOnlyWhenHooked = true;
  rig.Buffer(0, MakeFrame(60, drivertest::kOwnAddress));
  std::vector<std::uint8_t> none;
  const struct {
    std::uint32_t Code;
    std::vector<std::uint8_t> Input;
  } sends[] = {{wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS, Record().U64(rig.Handle()).U64(0x1000)},
               {wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, Record().U64(rig.Handle()).U32(1).U32(0).U64(0x1000)}};
  for (const auto& send : sends) {
    EXPECT_EQ(clients.On(clients.a, send.Code, send.Input, none, 1).Status, wire::STATUS_NOT_SUPPORTED);
  }
  rig.Buffer(0, MakeFrame(60, drivertest::kOwnAddress)).DriverReserved[0] = rig.Handle();
  std::vector<std::uint8_t> unsorted(12);
  ASSERT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_SEND_UNSORTED_TO_PROTOCOLS, Record().U64(0x2000).U32(1),
                       unsorted, 1)
                .Status,
            wire::STATUS_SUCCESS);
  EXPECT_EQ(drivertest::FieldAt<std::uint32_t>(unsorted, 8), 0u) << "nothing was handled";
  EXPECT_TRUE(rig.plane.CallsOf(Kind::Indicate).empty());

  ASSERT_EQ(clients.SetMode(clients.a, rig.Handle(), kRedirect), wire::STATUS_SUCCESS);
  for (const auto& send : sends) {
    EXPECT_EQ(clients.On(clients.a, send.Code, send.Input, none, 1).Status, wire::STATUS_SUCCESS);
  }
  EXPECT_EQ(rig.plane.CallsOf(Kind::Indicate).size(), 2u);
}

// Redirected frames the daemon cannot hand over (the pool has run dry) are counted, and any
// session can read the count; listen copies lost the same way are not, the frame itself passed.
TEST(SessionOwnership, FramesTheDaemonDropsAreCountedAndReported) {
  TwoClients clients;
  RequestRig& rig = clients.rig;
  ASSERT_EQ(clients.SetMode(clients.a, rig.Handle(), driver::MODE_RECV_REDIRECT), wire::STATUS_SUCCESS);
  ASSERT_EQ(clients.SetMode(clients.b, clients.second->Handle(), driver::MODE_RECV_LISTEN), wire::STATUS_SUCCESS);
  const auto frame = MakeFrame(60, drivertest::kOwnAddress);
  std::uint64_t lost = 0;
  for (int i = 0; i < 100; ++i) {
    if (!rig.path.ProcessIncoming(*rig.adapter, frame, 0).Queued) ++lost;
    rig.path.ProcessIncoming(*clients.second, frame, 0);
  }
  ASSERT_GT(lost, 0u) << "the pool of 64 must run dry";

  std::vector<std::uint8_t> output(sizeof(wire::AdapterStatistics));
  const auto result = clients.On(clients.b, wire::IOCTL_TSRDRV_GET_ADAPTER_STATISTICS, Record().U64(rig.Handle()),
                                 output);
  ASSERT_EQ(result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(result.BytesReturned, sizeof(wire::AdapterStatistics));
  EXPECT_EQ(drivertest::FieldAt<std::uint64_t>(output, 0), rig.Handle());
  EXPECT_EQ(drivertest::FieldAt<std::uint64_t>(output, 8), lost);
  EXPECT_EQ(clients.second->Dropped(), 0u);

  std::vector<std::uint8_t> shorter(sizeof(wire::AdapterStatistics) - 1);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_GET_ADAPTER_STATISTICS, Record().U64(rig.Handle()), shorter)
                .Status,
            wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(clients.On(clients.a, wire::IOCTL_TSRDRV_GET_ADAPTER_STATISTICS, Record().U64(999), output).Status,
            wire::STATUS_INVALID_PARAMETER);
}

}  // namespace
