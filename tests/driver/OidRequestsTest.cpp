/*
 * Sends OID query and set requests through a RequestRig and checks the answers the driver builds
 * for frame sizes, the current address, the link state and the packet filter. Each request is a
 * record of an adapter handle, an OID, a data length and the data, kData bytes in. Oid prefills
 * the output with 0x55, so a refused request shows no bytes written. Answers overwrite only the
 * data bytes they need and leave the length field as sent. Packet-filter sets may switch
 * promiscuous mode on the data plane and signal the filter-change event.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"

using namespace std::chrono_literals;

namespace {

using drivertest::FieldAt;
using drivertest::Record;
using drivertest::RequestRig;
using Kind = drivertest::FakeDataPlane::Kind;

// The 16-byte request header is an 8-byte handle, a 4-byte OID and a 4-byte length. Answer data
// starts right after it.
constexpr std::size_t kData = 16;

struct OidCall {
  driver::RequestResult result;
  std::vector<std::uint8_t> output;
};

// An OID request with `length` data bytes preset to 0xEE (or the given value first).
OidCall Oid(RequestRig& rig, bool set, std::uint32_t oid, std::uint32_t length, std::uint32_t value = 0xEEEEEEEE) {
  Record record;
  record.U64(rig.Handle()).U32(oid).U32(length);
  // Requests shorter than 4 bytes get no value, only filler, so the record length always matches
  // `length`.
  if (length >= 4) {
    record.U32(value).Fill(length - 4, 0xEE);
  } else {
    record.Fill(length, 0xEE);
  }
  std::vector<std::uint8_t> output(record.bytes.size(), 0x55);
  const auto result =
      rig.Call(set ? wire::IOCTL_TSRDRV_SET_OID : wire::IOCTL_TSRDRV_QUERY_OID, record, output);
  return {result, output};
}

// The expected frame size is the smaller of the MTU and 1500, less 28. The total adds the 14-byte
// header. For example, an MTU of 1400 gives 1372 and 1386, and 9000 is treated like 1500.
TEST(OidRequests, SizeQueriesReportTheMtuLessTheDecrement) {
  RequestRig rig;  // "MTUDecrement" 28
  const struct {
    std::uint32_t mtu, frame, total;
  } cases[] = {{9000, 1472, 1486}, {1500, 1472, 1486}, {1400, 1372, 1386}};
  for (const auto& c : cases) {
    // Restarting with each MTU before the queries shows the answers follow the adapter's current
    // MTU.
    rig.table.Restart(rig.Handle(), c.mtu);
    const auto frame = Oid(rig, false, wire::OID_GEN_MAXIMUM_FRAME_SIZE, 8);
    ASSERT_EQ(frame.result.Status, wire::STATUS_SUCCESS);
    // The reply counts the full 8 requested data bytes, though the answer is only 4.
    EXPECT_EQ(frame.result.BytesReturned, kData + 8);
    EXPECT_EQ(FieldAt<std::uint32_t>(frame.output, kData), c.frame);
    EXPECT_EQ(FieldAt<std::uint32_t>(frame.output, kData + 4), 0xEEEEEEEEu) << "bytes past the answer as they came";
    EXPECT_EQ(FieldAt<std::uint32_t>(frame.output, 12), 8u) << "the length field is left as it came";
    const auto total = Oid(rig, false, wire::OID_GEN_MAXIMUM_TOTAL_SIZE, 4);
    ASSERT_EQ(total.result.Status, wire::STATUS_SUCCESS);
    EXPECT_EQ(FieldAt<std::uint32_t>(total.output, kData), c.total);
  }
}

TEST(OidRequests, CurrentAddressIsTheAdapters) {
  RequestRig rig;
  const auto query = Oid(rig, false, wire::OID_802_3_CURRENT_ADDRESS, 6);
  ASSERT_EQ(query.result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(std::vector<std::uint8_t>(query.output.begin() + kData, query.output.end()),
            std::vector<std::uint8_t>(drivertest::kOwnAddress.begin(), drivertest::kOwnAddress.end()));
  EXPECT_EQ(FieldAt<wire::AdapterHandle>(query.output, 0), rig.Handle());
}

// The link state is asked of the data plane once per query and packed into a 40-byte record. Its
// leading header carries a size field of 40. Connected maps to 1, Disconnected to 2, full duplex
// to 2, and both speeds are copied as given.
TEST(OidRequests, LinkStateComesFromTheBinding) {
  const struct {
    driver::MediaConnectState state;
    std::uint32_t expected;
  } cases[] = {{driver::MediaConnectState::Connected, 1}, {driver::MediaConnectState::Disconnected, 2}};
  for (const auto& c : cases) {
    RequestRig rig;
    rig.plane.linkState = driver::LinkState{c.state, driver::MediaDuplexState::Full, 1000000000, 1000000000};
    const auto query = Oid(rig, false, wire::OID_GEN_LINK_STATE, 40);
    ASSERT_EQ(query.result.Status, wire::STATUS_SUCCESS);
    EXPECT_EQ(query.result.BytesReturned, kData + 40);
    EXPECT_EQ(query.output[kData], 0x80);
    EXPECT_EQ(query.output[kData + 1], 1);
    EXPECT_EQ(FieldAt<std::uint16_t>(query.output, kData + 2), 40u);
    EXPECT_EQ(FieldAt<std::uint32_t>(query.output, kData + 4), c.expected);
    EXPECT_EQ(FieldAt<std::uint32_t>(query.output, kData + 8), 2u);
    EXPECT_EQ(FieldAt<std::uint64_t>(query.output, kData + 16), 1000000000u);
    EXPECT_EQ(FieldAt<std::uint64_t>(query.output, kData + 24), 1000000000u);
    // The last 8 bytes are written as zero, not left as the request's filler.
    EXPECT_EQ(FieldAt<std::uint64_t>(query.output, kData + 32), 0u);
    EXPECT_EQ(rig.plane.CallsOf(Kind::LinkState).size(), 1u);
  }
}

TEST(OidRequests, LinkStateTheBindingCannotGiveFails) {
  RequestRig rig;
  // With no link state available from the data plane, the query fails and leaves the whole output
  // untouched.
  rig.plane.linkState.reset();
  const auto query = Oid(rig, false, wire::OID_GEN_LINK_STATE, 40);
  EXPECT_EQ(query.result.Status, wire::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(query.result.BytesReturned, 0u);
  EXPECT_EQ(query.output, std::vector<std::uint8_t>(kData + 40, 0x55));
}

// Queries of OIDs not handled and sets of the query-only OIDs both answer NOT_SUPPORTED with
// nothing written.
TEST(OidRequests, OtherOidsAndReadOnlySetsAreNotSupported) {
  RequestRig rig;
  const struct {
    bool set;
    std::uint32_t oid;
  } cases[] = {
      {false, 0x00010202},  // a statistics OID
      {false, 0xFC01020C},  // offload parameters
      {true, 0xFC01020C},
      {true, 0x00010101},
      {true, wire::OID_GEN_LINK_STATE},
      {true, wire::OID_802_3_CURRENT_ADDRESS},
      {true, wire::OID_GEN_MAXIMUM_FRAME_SIZE},
      {true, wire::OID_GEN_MAXIMUM_TOTAL_SIZE},
  };
  for (const auto& c : cases) {
    const auto call = Oid(rig, c.set, c.oid, 40);
    EXPECT_EQ(call.result.Status, wire::STATUS_NOT_SUPPORTED) << std::hex << c.oid << c.set;
    EXPECT_EQ(call.result.BytesReturned, 0u);
    EXPECT_EQ(call.output, std::vector<std::uint8_t>(kData + 40, 0x55));
  }
  // The refused sets of the size OIDs did not change the MTU.
  EXPECT_EQ(rig.adapter->Mtu(), 1500u);
}

TEST(OidRequests, PacketFilterSetsSwitchPromiscuousModeAndSignal) {
  RequestRig rig;
  platform::Event changed;
  std::vector<std::uint8_t> none;
  // The event is registered through its own control request. Every successful filter set below is
  // then expected to signal it.
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT, Record().U64(rig.Handle()).U64(1), none, 0,
                     drivertest::EventFor(changed))
                .Status,
            wire::STATUS_SUCCESS);
  const auto query = [&] { return FieldAt<std::uint32_t>(Oid(rig, false, wire::OID_GEN_CURRENT_PACKET_FILTER, 4).output, kData); };
  // The filter starts at 0x0B.
  EXPECT_EQ(query(), 0x0Bu);

  const struct {
    std::uint32_t filter;
    std::vector<bool> promiscuous;  // the binding calls expected
  } steps[] = {{0x2B, {true}}, {0x2F, {}}, {0x0B, {false}}, {0x09, {}}, {0x20, {true}}};
  for (const auto& step : steps) {
    rig.plane.Clear();
    const auto set = Oid(rig, true, wire::OID_GEN_CURRENT_PACKET_FILTER, 4, step.filter);
    ASSERT_EQ(set.result.Status, wire::STATUS_SUCCESS);
    EXPECT_EQ(set.result.BytesReturned, kData + 4);
    // Each set is read back by a query, so the filter is stored even when no promiscuous call was
    // needed.
    EXPECT_EQ(query(), step.filter);
    std::vector<bool> calls;
    for (const auto& call : rig.plane.CallsOf(Kind::Promiscuous)) calls.push_back(call.On);
    EXPECT_EQ(calls, step.promiscuous) << std::hex << step.filter;
    EXPECT_EQ(platform::WaitAny({&changed}, 0ms), 0) << "every set signals the packet-filter event";
  }
}

// When the data plane refuses the promiscuous switch, the set fails, the filter stays at 0x0B, and
// no event is signalled.
TEST(OidRequests, RefusedPromiscuousModeKeepsTheFilter) {
  RequestRig rig;
  platform::Event changed;
  rig.adapter->Queue().SetFilterEvent(drivertest::EventFor(changed));
  rig.plane.failPromiscuous = true;
  const auto set = Oid(rig, true, wire::OID_GEN_CURRENT_PACKET_FILTER, 4, 0x2B);
  EXPECT_EQ(set.result.Status, wire::STATUS_UNSUCCESSFUL);
  EXPECT_EQ(rig.adapter->PacketFilter(), 0x0Bu);
  EXPECT_EQ(platform::WaitAny({&changed}, 0ms), platform::kWaitTimeout);
  // A change that needs no promiscuous switch still works.
  EXPECT_EQ(Oid(rig, true, wire::OID_GEN_CURRENT_PACKET_FILTER, 4, 0x0F).result.Status, wire::STATUS_SUCCESS);
  // Going from 0x0B to 0x0F needs no promiscuous call, so the refusal setting on the data plane
  // does not affect it.
  EXPECT_EQ(rig.adapter->PacketFilter(), 0x0Fu);
}

}  // namespace
