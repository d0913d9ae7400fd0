/*
 * Sends filter-table requests through RequestRig and checks both the table read back and the
 * verdicts the outgoing path gives for hand-built IPv4 frames. Records are built from the raw
 * bytes of packed StaticFilter values behind a count or position field, so tests can also write
 * malformed ones. The tests cover rejected records, table replacement and read-back, adding,
 * inserting and removing, and the flow and fragment caches. They also cover counters read with a
 * reset, and clearing on reset and on the last close.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "driver/core/StaticFilters.h"
#include "wire/Status.h"

namespace {

using drivertest::FieldAt;
using drivertest::Record;
using drivertest::RequestRig;
using wire::StaticFilter;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFilterSize = sizeof(StaticFilter);

// An IPv4 frame from 10.0.0.1 to 10.0.0.2 with a transport header of `protocol` whose ports are
// given (the payload of a later fragment has none, but the bytes are there all the same).
Bytes Ipv4Frame(std::uint8_t protocol, std::uint16_t sourcePort, std::uint16_t destinationPort,
                std::uint16_t flagsOffset = 0) {
  // A 14-byte Ethernet header, a 20-byte IPv4 header with no options, and a 20-byte transport
  // header.
  Bytes frame(14 + 20 + 20, 0);
  frame[0] = 0x02;
  frame[6] = 0x02;
  // EtherType 0x0800 in bytes 12 and 13 marks the frame as IPv4.
  frame[12] = 0x08;
  // Version 4 with a header length of five 32-bit words.
  frame[14] = 0x45;
  frame[18] = 0x12;  // identification
  // Flags and fragment offset, big-endian in bytes 20 and 21: 0x2000 sets more-fragments on a
  // first fragment, and 0x0003 is a last fragment at offset 3 times 8 bytes.
  frame[20] = static_cast<std::uint8_t>(flagsOffset >> 8);
  frame[21] = static_cast<std::uint8_t>(flagsOffset);
  frame[23] = protocol;
  const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&frame[26], addresses, sizeof addresses);
  // Ports are stored big-endian in the first four transport bytes: 34 and 35 for the source, 36
  // and 37 for the destination.
  frame[34] = static_cast<std::uint8_t>(sourcePort >> 8);
  frame[35] = static_cast<std::uint8_t>(sourcePort);
  frame[36] = static_cast<std::uint8_t>(destinationPort >> 8);
  frame[37] = static_cast<std::uint8_t>(destinationPort);
  // Byte 46 sits 12 bytes into the transport header, where 0x50 is a TCP data offset of five
  // words.
  frame[46] = 0x50;
  return frame;
}

const Bytes kTcpFrame = Ipv4Frame(6, 40000, 80);

// Both directions and no layer fields; as the tests show, a filter built this way decides on
// kTcpFrame.
StaticFilter Filter(std::uint32_t action, wire::AdapterHandle adapter = 0) {
  StaticFilter filter{};
  filter.Adapter = adapter;
  filter.Directions = wire::kFilterOutgoing | wire::kFilterIncoming;
  filter.Action = action;
  return filter;
}

// The range start and end are the same port, so only that one destination port matches, for TCP or
// UDP.
StaticFilter ToPort(std::uint16_t port, std::uint32_t action = wire::kFilterDrop) {
  StaticFilter filter = Filter(action);
  filter.Layers = wire::kFilterLayerTransport;
  filter.TransportKind = wire::kFilterTcpUdp;
  filter.TransportFields = wire::kFilterDestinationPorts;
  filter.Transport.Ports.DestinationStart = port;
  filter.Transport.Ports.DestinationEnd = port;
  return filter;
}

Bytes Of(const StaticFilter& filter) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&filter);
  return Bytes(bytes, bytes + sizeof filter);
}

// A 32-bit count and a zero word, then the filters. The count is set apart from the filters given,
// so a record can claim more filters than it holds.
Bytes TableRecord(std::uint32_t count, const std::vector<StaticFilter>& filters) {
  Bytes record = Record().U32(count).U32(0);
  for (const StaticFilter& filter : filters) {
    const Bytes bytes = Of(filter);
    record.insert(record.end(), bytes.begin(), bytes.end());
  }
  return record;
}

Bytes Positioned(std::uint32_t position, const StaticFilter& filter) {
  Bytes record = Record().U32(position);
  const Bytes bytes = Of(filter);
  record.insert(record.end(), bytes.begin(), bytes.end());
  return record;
}

Bytes CutShort(Bytes record) {
  record.pop_back();
  return record;
}

// The output is exactly large enough for the current count, and the same buffer size produces the
// byte-for-byte comparisons below.
Bytes ReadTable(RequestRig& rig) {
  Bytes output(8 + kFilterSize * rig.filters.Count());
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE, {}, output).Status, wire::STATUS_SUCCESS);
  return output;
}

driver::Verdict SendFrame(RequestRig& rig, const Bytes& frame) {
  return rig.path.ProcessOutgoing(*rig.adapter, frame, 0).Decision;
}

// Redirect mode gives a verdict of its own to frames no filter decides on; the tests see Redirect
// once the table is empty.
void RedirectOutgoing(RequestRig& rig) {
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, Record().U64(rig.Handle()).U32(driver::MODE_SEND_REDIRECT))
                .Status,
            wire::STATUS_SUCCESS);
}

TEST(FilterRequests, ShortOrRefusedRecordsFailAndChangeNothing) {
  const struct {
    std::string name;
    std::uint32_t code;
    Bytes input;
    std::size_t output = 0;
  } cases[] = {
      {"table cut short", wire::IOCTL_TSRDRV_SET_FILTER_TABLE, CutShort(TableRecord(1, {Filter(1)}))},
      {"table of no filters", wire::IOCTL_TSRDRV_SET_FILTER_TABLE, TableRecord(0, {Filter(1)})},
      {"table counting more records than it holds", wire::IOCTL_TSRDRV_SET_FILTER_TABLE,
       TableRecord(2, {Filter(1)})},
      {"front filter cut short", wire::IOCTL_TSRDRV_ADD_FILTER_FRONT, CutShort(Of(Filter(1)))},
      {"back filter cut short", wire::IOCTL_TSRDRV_ADD_FILTER_BACK, CutShort(Of(Filter(1)))},
      {"insert cut short", wire::IOCTL_TSRDRV_INSERT_FILTER, CutShort(Positioned(0, Filter(1)))},
      {"insert beyond the count", wire::IOCTL_TSRDRV_INSERT_FILTER, Positioned(2, Filter(1))},
      {"remove cut short", wire::IOCTL_TSRDRV_REMOVE_FILTER, Bytes(3, 0)},
      {"remove at the count", wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(1)},
      {"flow switch cut short", wire::IOCTL_TSRDRV_ENABLE_FLOW_CACHE, Bytes(3, 1)},
      {"fragment switch missing", wire::IOCTL_TSRDRV_ENABLE_FRAGMENT_CACHE, {}},
      {"size into 3 bytes", wire::IOCTL_TSRDRV_GET_FILTER_TABLE_SIZE, {}, 3},
      {"table into one byte too few", wire::IOCTL_TSRDRV_GET_FILTER_TABLE, {}, 8 + kFilterSize - 1},
      {"reset read into one byte too few", wire::IOCTL_TSRDRV_GET_FILTER_TABLE_RESET_STATS, {}, 8 + kFilterSize - 1},
  };
  // Each case uses a fresh rig with one drop filter already matched by a frame, so the table has
  // non-zero counters that a partial write would change.
  for (const auto& c : cases) {
    RequestRig rig;
    RedirectOutgoing(rig);
    ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(ToPort(80))).Status, wire::STATUS_SUCCESS);
    SendFrame(rig, kTcpFrame);
    const Bytes before = ReadTable(rig);

    // The output stays filled with 0xEE unless the request writes to it, so the check below
    // catches any bytes written on failure.
    Bytes output(c.output, 0xEE);
    const driver::RequestResult result = rig.Call(c.code, c.input, output);
    EXPECT_EQ(result.Status, wire::STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(result.BytesReturned, 0u) << c.name;
    EXPECT_EQ(output, Bytes(c.output, 0xEE)) << c.name;
    EXPECT_EQ(ReadTable(rig), before) << c.name;
  }
}

TEST(FilterRequests, TableComesBackAsItWasSet) {
  RequestRig rig;
  Bytes four(4, 0xEE);
  // An empty table fits in a four-byte output and reads back as count 0.
  auto result = rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE, {}, four);
  ASSERT_EQ(result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(result.BytesReturned, 4u);
  EXPECT_EQ(FieldAt<std::uint32_t>(four, 0), 0u);

  StaticFilter counted = ToPort(443, wire::kFilterPass);
  // Counters supplied in the record are stored as given and come back byte for byte.
  counted.OutgoingBytes = 123456789;
  const Bytes table = TableRecord(2, {Filter(wire::kFilterDrop, rig.Handle()), counted});
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_FILTER_TABLE, table).Status, wire::STATUS_SUCCESS);

  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE_SIZE, {}, four).BytesReturned, 4u);
  EXPECT_EQ(FieldAt<std::uint32_t>(four, 0), 2u);

  Bytes exact(table.size(), 0xEE);
  result = rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE, {}, exact);
  ASSERT_EQ(result.Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(result.BytesReturned, table.size());
  EXPECT_EQ(exact, table);

  Bytes roomy(table.size() + 100, 0);
  result = rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE, {}, roomy);
  EXPECT_EQ(result.BytesReturned, roomy.size()) << "the whole output length, as the device answers";
  EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + static_cast<std::ptrdiff_t>(table.size())), table);

  // A second table replaces the first.
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_FILTER_TABLE, TableRecord(1, {counted})).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(ReadTable(rig), TableRecord(1, {counted}));
}

TEST(FilterRequests, AddInsertAndRemoveShapeTheTable) {
  RequestRig rig;
  const auto named = [](wire::AdapterHandle name) { return Filter(wire::kFilterPass, name); };
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(named(20))).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_FRONT, Of(named(10))).Status, wire::STATUS_SUCCESS);
  // Traced: back 20 gives [20], front 10 gives [10, 20], and position 1 gives [10, 15, 20].
  // Position 3, equal to the count, appends 30, and removing index 0 leaves [15, 20, 30].
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_INSERT_FILTER, Positioned(1, named(15))).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_INSERT_FILTER, Positioned(3, named(30))).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(0)).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(ReadTable(rig), TableRecord(3, {named(15), named(20), named(30)}));
}

TEST(FilterRequests, RemovingTheOnlyFilterLeavesFramesToTheMode) {
  RequestRig rig;
  RedirectOutgoing(rig);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(Filter(wire::kFilterDrop))).Status,
            wire::STATUS_SUCCESS);
  EXPECT_EQ(SendFrame(rig, kTcpFrame), driver::Verdict::Drop);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(0)).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.filters.Count(), 0u);
  // With no filter left, the frame falls through to the Redirect verdict of the mode, and a second
  // removal from the empty table fails.
  EXPECT_EQ(SendFrame(rig, kTcpFrame), driver::Verdict::Redirect);
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_REMOVE_FILTER, Record().U32(0)).Status, wire::STATUS_INVALID_PARAMETER);
}

TEST(FilterRequests, ADropFilterAddedToACachedConnectionActsOnItsNextFrame) {
  RequestRig rig;
  RedirectOutgoing(rig);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ENABLE_FLOW_CACHE, Record().U32(1)).Status, wire::STATUS_SUCCESS);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(Filter(wire::kFilterPass))).Status,
            wire::STATUS_SUCCESS);
  EXPECT_EQ(SendFrame(rig, kTcpFrame), driver::Verdict::Pass);
  EXPECT_EQ(SendFrame(rig, kTcpFrame), driver::Verdict::Pass);

  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_FRONT, Of(ToPort(80))).Status, wire::STATUS_SUCCESS);
  // The drop filter placed in front decides the next frame even though the flow cache already
  // holds that connection.
  EXPECT_EQ(SendFrame(rig, kTcpFrame), driver::Verdict::Drop);

  // The pass filter matched the connection once; its later frames came from the cache.
  const Bytes table = ReadTable(rig);
  // The pass filter is the second record, at 8 plus one filter size.
  EXPECT_EQ(FieldAt<std::uint64_t>(table, 8 + kFilterSize + offsetof(StaticFilter, OutgoingPackets)), 1u);
}

TEST(FilterRequests, FragmentSwitchGivesLaterFragmentsTheFirstOnesVerdict) {
  for (const std::uint32_t on : {0u, 1u}) {
    RequestRig rig;
    RedirectOutgoing(rig);
    ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ENABLE_FRAGMENT_CACHE, Record().U32(on)).Status, wire::STATUS_SUCCESS);
    ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(ToPort(5000))).Status, wire::STATUS_SUCCESS);
    // The first fragment, with more-fragments set and offset 0, carries port 5000 and is dropped
    // either way.
    EXPECT_EQ(SendFrame(rig, Ipv4Frame(17, 4000, 5000, 0x2000)), driver::Verdict::Drop);
    // The later fragment has the same port bytes, but with the cache off it falls through to
    // Redirect, so it is the cache that carries the drop over.
    EXPECT_EQ(SendFrame(rig, Ipv4Frame(17, 4000, 5000, 0x0003)),
              on != 0 ? driver::Verdict::Drop : driver::Verdict::Redirect)
        << on;
  }
}

TEST(FilterRequests, ReadingWithResetHandsOverTheStatistics) {
  RequestRig rig;
  RedirectOutgoing(rig);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(Filter(wire::kFilterPass))).Status,
            wire::STATUS_SUCCESS);
  SendFrame(rig, kTcpFrame);
  SendFrame(rig, kTcpFrame);

  // The 8-byte count header comes before the first filter record.
  constexpr std::size_t kRecord = 8;
  Bytes output(8 + kFilterSize);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_GET_FILTER_TABLE_RESET_STATS, {}, output).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(FieldAt<std::uint64_t>(output, kRecord + offsetof(StaticFilter, OutgoingPackets)), 2u);
  // Two frames of 54 bytes count 2 packets and 108 bytes, and ResetTime stays 0 until a reset is
  // made.
  EXPECT_EQ(FieldAt<std::uint64_t>(output, kRecord + offsetof(StaticFilter, OutgoingBytes)), 2 * kTcpFrame.size());
  EXPECT_EQ(FieldAt<std::uint32_t>(output, kRecord + offsetof(StaticFilter, ResetTime)), 0u);

  const Bytes after = ReadTable(rig);
  EXPECT_EQ(FieldAt<std::uint64_t>(after, kRecord + offsetof(StaticFilter, OutgoingPackets)), 0u);
  EXPECT_EQ(FieldAt<std::uint64_t>(after, kRecord + offsetof(StaticFilter, OutgoingBytes)), 0u);
  // The system clock: any time after 2020 counts well past 40 years of seconds since 1980.
  EXPECT_GT(FieldAt<std::uint32_t>(after, kRecord + offsetof(StaticFilter, ResetTime)), 40u * 365 * 86400);
}

TEST(FilterRequests, ResetRequestAndLastCloseEmptyTheTableAndSwitchCachesOff) {
  RequestRig rig;
  RedirectOutgoing(rig);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ENABLE_FLOW_CACHE, Record().U32(1)).Status, wire::STATUS_SUCCESS);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_SET_FILTER_TABLE, TableRecord(1, {Filter(wire::kFilterDrop)})).Status,
            wire::STATUS_SUCCESS);
  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_RESET_FILTER_TABLE, {}).Status, wire::STATUS_SUCCESS);
  EXPECT_EQ(rig.filters.Count(), 0u);

  ASSERT_EQ(rig.Call(wire::IOCTL_TSRDRV_ADD_FILTER_BACK, Of(Filter(wire::kFilterDrop))).Status,
            wire::STATUS_SUCCESS);
  SendFrame(rig, kTcpFrame);
  SendFrame(rig, kTcpFrame);
  // The first filter record follows the 8-byte header.
  EXPECT_EQ(FieldAt<std::uint64_t>(ReadTable(rig), 8 + offsetof(StaticFilter, OutgoingPackets)), 2u)
      << "every frame matched: the flow cache went off with the reset";

  // The filter added after the reset request is still in the table, so this close is what empties
  // it.
  rig.session.Close();
  EXPECT_EQ(rig.filters.Count(), 0u);
}

}  // namespace
