/*
 * Checks, for every handled control request, that a record one byte short on the input or output
 * side is refused with STATUS_INVALID_PARAMETER and leaves everything unchanged. It also checks
 * that the exact size succeeds. Each case builds its input from the rig's adapter handle, and
 * Prepare seeds the rig with queued frames, client buffers and registered events. Before and after
 * each refused request the test takes a Snapshot, compares the output bytes, and checks whether
 * event references were kept. Further tests cover batches naming more buffers than given and OID
 * records whose data is too short or claimed longer than sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RequestRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"

namespace {

using drivertest::Record;
using drivertest::RequestRig;

// One handled request at its exact size, and which of its sides the test cuts by one byte.
struct SizeCase {
  // Used as the suffix of the generated test name.
  const char* name;
  std::uint32_t code;
  // Builds the exact-size input record for the given adapter handle.
  std::function<std::vector<std::uint8_t>(wire::AdapterHandle)> input;
  std::size_t output;  // the output capacity it needs; kSameAsInput when it mirrors the record
  // On success this must equal the returned byte count.
  std::size_t bytesReturned;
  // cutInput drops the last input byte, and cutOutput takes one byte off the output capacity.
  bool cutInput, cutOutput;
  // How many client buffers stand behind the pointers in the record.
  std::size_t packets = 0;
  // Whether the request is sent with an event to register.
  bool event = false;
};

// The largest size_t, which no real output size can reach, so it can mark the mirrored case.
constexpr std::size_t kSameAsInput = ~std::size_t{0};

std::vector<std::uint8_t> Nothing(wire::AdapterHandle) { return {}; }
// 8 bytes: only the adapter handle.
std::vector<std::uint8_t> HandleOnly(wire::AdapterHandle h) { return Record().U64(h); }
// 12 bytes: the handle followed by mode 3.
std::vector<std::uint8_t> ModeRecord(wire::AdapterHandle h) { return Record().U64(h).U32(3); }
// 16 bytes: the handle followed by a 64-bit event word.
std::vector<std::uint8_t> EventRecord(wire::AdapterHandle h) { return Record().U64(h).U64(1); }
std::vector<std::uint8_t> GlobalEvent(wire::AdapterHandle) { return Record().U64(1); }
// 16 bytes: the handle and one client buffer address.
std::vector<std::uint8_t> SingleFrame(wire::AdapterHandle h) { return Record().U64(h).U64(0x7000); }
std::vector<std::uint8_t> BatchOfTwo(wire::AdapterHandle h) {
  // 32 bytes: handle (8), count 2 (4), a zero word (4) and two addresses (16).
  return Record().U64(h).U32(2).U32(0).U64(0x7000).U64(0x8000);
}
std::vector<std::uint8_t> SetFilter(wire::AdapterHandle h) {
  // 20 bytes: handle, OID, data length 4 and a 4-byte value.
  return Record().U64(h).U32(wire::OID_GEN_CURRENT_PACKET_FILTER).U32(4).U32(0x2B);
}
std::vector<std::uint8_t> QueryLinkState(wire::AdapterHandle h) {
  // 56 bytes: handle (8), OID (4), length (4) and 40 data bytes.
  return Record().U64(h).U32(wire::OID_GEN_LINK_STATE).U32(40).Fill(40, 0);
}

// Requests whose record is checked on both sides appear twice, as an Input case and an Output
// case, so each side is cut alone. Requests without input only cut their output, and requests
// without output only cut their input.
const SizeCase kCases[] = {
    {"GetVersion", wire::IOCTL_TSRDRV_GET_VERSION, Nothing, 4, 4, false, true},
    {"GetAdapterList", wire::IOCTL_TSRDRV_GET_ADAPTER_LIST, Nothing, 8836, 8836, false, true},
    {"GetPoolSize", wire::IOCTL_TSRDRV_GET_POOL_SIZE, Nothing, 4, 4, false, true},
    {"SetAdapterMode", wire::IOCTL_TSRDRV_SET_ADAPTER_MODE, ModeRecord, 0, 0, true, false},
    {"GetAdapterModeInput", wire::IOCTL_TSRDRV_GET_ADAPTER_MODE, ModeRecord, 12, 12, true, false},
    {"GetAdapterModeOutput", wire::IOCTL_TSRDRV_GET_ADAPTER_MODE, ModeRecord, 12, 12, false, true},
    {"FlushQueue", wire::IOCTL_TSRDRV_FLUSH_QUEUE, HandleOnly, 0, 0, true, false},
    {"GetQueueSizeInput", wire::IOCTL_TSRDRV_GET_QUEUE_SIZE, HandleOnly, 4, 4, true, false},
    {"GetQueueSizeOutput", wire::IOCTL_TSRDRV_GET_QUEUE_SIZE, HandleOnly, 4, 4, false, true},
    {"SetPacketEvent", wire::IOCTL_TSRDRV_SET_PACKET_EVENT, EventRecord, 0, 0, true, false, 0, true},
    {"SetFilterChangeEvent", wire::IOCTL_TSRDRV_SET_FILTER_CHANGE_EVENT, EventRecord, 0, 0, true, false, 0, true},
    {"SetAdapterListEvent", wire::IOCTL_TSRDRV_SET_ADAPTER_LIST_EVENT, GlobalEvent, 0, 0, true, false, 0, true},
    {"SetWanEvent", wire::IOCTL_TSRDRV_SET_WAN_EVENT, GlobalEvent, 0, 0, true, false, 0, true},
    {"ReadPacketInput", wire::IOCTL_TSRDRV_READ_PACKET, SingleFrame, 16, 16, true, false, 1},
    {"ReadPacketOutput", wire::IOCTL_TSRDRV_READ_PACKET, SingleFrame, 16, 16, false, true, 1},
    {"SendToAdapter", wire::IOCTL_TSRDRV_SEND_TO_ADAPTER, SingleFrame, 0, 0, true, false, 1},
    {"SendToProtocols", wire::IOCTL_TSRDRV_SEND_TO_PROTOCOLS, SingleFrame, 0, 0, true, false, 1},
    {"ReadBatchInput", wire::IOCTL_TSRDRV_READ_BATCH, BatchOfTwo, kSameAsInput, 32, true, false, 2},
    {"ReadBatchOutput", wire::IOCTL_TSRDRV_READ_BATCH, BatchOfTwo, kSameAsInput, 32, false, true, 2},
    {"SendBatchToAdapter", wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, BatchOfTwo, 0, 0, true, false, 2},
    {"SendBatchToProtocols", wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS, BatchOfTwo, 0, 0, true, false, 2},
    {"SetOidInput", wire::IOCTL_TSRDRV_SET_OID, SetFilter, kSameAsInput, 20, true, false},
    {"SetOidOutput", wire::IOCTL_TSRDRV_SET_OID, SetFilter, kSameAsInput, 20, false, true},
    {"QueryOidInput", wire::IOCTL_TSRDRV_QUERY_OID, QueryLinkState, kSameAsInput, 56, true, false},
    {"QueryOidOutput", wire::IOCTL_TSRDRV_QUERY_OID, QueryLinkState, kSameAsInput, 56, false, true},
};

// What a request could change, looked at before and after a refused one.
struct Snapshot {
  // Defaulted equality lets one EXPECT_EQ compare all six values at once.
  std::uint32_t mode, queued, filter;
  std::size_t poolFree, calls, listCount;
  bool operator==(const Snapshot&) const = default;
};

// Captures the adapter's mode, queue length and packet filter, the pool's free count, the number
// of data-plane calls and the adapter count of the table.
Snapshot Take(RequestRig& rig) {
  return {rig.adapter->Mode(), rig.adapter->Queue().Length(), rig.adapter->PacketFilter(),
          rig.pool.NormalFree(), rig.plane.Calls().size(), rig.table.Count()};
}

class RecordSizeTest : public ::testing::TestWithParam<SizeCase> {
 protected:
  // Two frames queued and events registered everywhere, so a refused request has something to spoil.
  static void Prepare(RequestRig& rig, std::vector<platform::Event>& events,
                      std::vector<std::weak_ptr<driver::EventHandle>>& registered) {
    // Two queued frames give read and flush requests something to take.
    rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
    rig.QueueFrame(drivertest::MakeFrame(70, drivertest::kOwnAddress));
    // Client buffers 0 and 1 hold frames, so send requests have a payload.
    rig.Buffer(0, drivertest::MakeFrame(60, drivertest::kForeignAddress));
    rig.Buffer(1, drivertest::MakeFrame(80, drivertest::kForeignAddress));
    // Keeps a weak reference to each registered event. If that reference expires later, the driver
    // let go of the event.
    const auto keep = [&](driver::EventRef event) {
      registered.push_back(event);
      return event;
    };
    rig.adapter->Queue().SetPacketEvent(keep(drivertest::EventFor(events[0])));
    rig.adapter->Queue().SetFilterEvent(keep(drivertest::EventFor(events[1])));
    rig.table.SetAdapterListEvent(keep(drivertest::EventFor(events[2])));
    rig.table.SetWanEvent(keep(drivertest::EventFor(events[3])));
  }
};

TEST_P(RecordSizeTest, OneByteShortChangesNothing) {
  const SizeCase& c = GetParam();
  RequestRig rig;
  std::vector<platform::Event> events(5);
  std::vector<std::weak_ptr<driver::EventHandle>> registered;
  Prepare(rig, events, registered);
  // The fifth event is offered only to requests that take an event, and it is checked afterwards
  // to see whether the driver kept it.
  const driver::EventRef offered = c.event ? drivertest::EventFor(events[4]) : nullptr;

  std::vector<std::uint8_t> input = c.input(rig.Handle());
  std::size_t outputSize = c.output == kSameAsInput ? input.size() : c.output;
  if (c.cutInput) {
    input.pop_back();
    // When the output mirrors the input, cutting the input shortens the output with it.
    if (c.output == kSameAsInput) outputSize = input.size();
  }
  if (c.cutOutput) --outputSize;
  // Filling with 0xEE shows any byte that the refused request wrote.
  std::vector<std::uint8_t> output(outputSize, 0xEE);

  const Snapshot before = Take(rig);
  const driver::RequestResult result = rig.Call(c.code, input, output, c.packets, offered);
  EXPECT_EQ(result.Status, wire::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(result.BytesReturned, 0u);
  EXPECT_EQ(Take(rig), before);
  EXPECT_EQ(output, std::vector<std::uint8_t>(outputSize, 0xEE)) << "the output is left alone";
  for (const auto& event : registered) EXPECT_FALSE(event.expired()) << "no registered event is replaced";
  if (offered) {
    // A use count of 1 means only this test still holds the offered event.
    EXPECT_EQ(offered.use_count(), 1) << "the offered event is not kept";
  }
}

TEST_P(RecordSizeTest, ExactSizeSucceeds) {
  const SizeCase& c = GetParam();
  RequestRig rig;
  std::vector<platform::Event> events(5);
  std::vector<std::weak_ptr<driver::EventHandle>> registered;
  Prepare(rig, events, registered);
  const std::vector<std::uint8_t> input = c.input(rig.Handle());
  // The output is exactly as large as the case needs, and mirrors the input when marked so.
  std::vector<std::uint8_t> output(c.output == kSameAsInput ? input.size() : c.output, 0xEE);
  const driver::RequestResult result =
      rig.Call(c.code, input, output, c.packets, c.event ? drivertest::EventFor(events[4]) : nullptr);
  EXPECT_EQ(result.Status, wire::STATUS_SUCCESS);
  // For example, ReadBatch returns all 32 bytes of its record and QueryOid all 56.
  EXPECT_EQ(result.BytesReturned, c.bytesReturned);
}

INSTANTIATE_TEST_SUITE_P(EveryHandledRequest, RecordSizeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// The batch names two buffers, but only one client buffer is passed, so every batch request must
// be refused before it touches the queue or the data plane.
TEST(RecordSize, BatchNamingMoreBuffersThanGivenFails) {
  RequestRig rig;
  rig.QueueFrame(drivertest::MakeFrame(60, drivertest::kOwnAddress));
  rig.Buffer(0, drivertest::MakeFrame(60, drivertest::kForeignAddress));
  // Handle, count 2, a zero word and two addresses.
  const std::vector<std::uint8_t> batch = Record().U64(rig.Handle()).U32(2).U32(0).U64(1).U64(2);
  for (const std::uint32_t code : {wire::IOCTL_TSRDRV_READ_BATCH, wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER,
                                   wire::IOCTL_TSRDRV_SEND_BATCH_TO_PROTOCOLS}) {
    std::vector<std::uint8_t> output(batch.size());
    EXPECT_EQ(rig.Call(code, batch, output, 1).Status, wire::STATUS_INVALID_PARAMETER) << std::hex << code;
  }
  EXPECT_EQ(rig.adapter->Queue().Length(), 1u);
  EXPECT_TRUE(rig.plane.Calls().empty());
}

// Each data length is too short for the answer its OID needs. Link state succeeds at 40 in kCases
// and fails here at 39.
TEST(RecordSize, OidDataTooShortForItsAnswerFails) {
  RequestRig rig;
  const struct {
    std::uint32_t code, oid, length;
  } cases[] = {
      {wire::IOCTL_TSRDRV_QUERY_OID, wire::OID_GEN_LINK_STATE, 39},
      {wire::IOCTL_TSRDRV_QUERY_OID, wire::OID_802_3_CURRENT_ADDRESS, 5},
      {wire::IOCTL_TSRDRV_QUERY_OID, wire::OID_GEN_CURRENT_PACKET_FILTER, 3},
      {wire::IOCTL_TSRDRV_QUERY_OID, wire::OID_GEN_MAXIMUM_FRAME_SIZE, 3},
      {wire::IOCTL_TSRDRV_QUERY_OID, wire::OID_GEN_MAXIMUM_TOTAL_SIZE, 3},
      {wire::IOCTL_TSRDRV_SET_OID, wire::OID_GEN_CURRENT_PACKET_FILTER, 3},
  };
  for (const auto& c : cases) {
    // The output mirrors the input and is filled with 0xEE, so any write shows.
    const std::vector<std::uint8_t> input = Record().U64(rig.Handle()).U32(c.oid).U32(c.length).Fill(c.length, 0x20);
    std::vector<std::uint8_t> output(input.size(), 0xEE);
    const auto result = rig.Call(c.code, input, output);
    EXPECT_EQ(result.Status, wire::STATUS_INVALID_PARAMETER) << std::hex << c.oid;
    EXPECT_EQ(output, std::vector<std::uint8_t>(input.size(), 0xEE));
  }
  // No promiscuous call reached the data plane and the filter kept its default, so the short set
  // was not partly applied.
  EXPECT_TRUE(rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Promiscuous).empty());
  EXPECT_EQ(rig.adapter->PacketFilter(), driver::kDefaultPacketFilter);
}

TEST(RecordSize, OidLengthBeyondTheRecordFails) {
  RequestRig rig;
  // Claims 8 data bytes, carries 4.
  const std::vector<std::uint8_t> input =
      Record().U64(rig.Handle()).U32(wire::OID_GEN_MAXIMUM_FRAME_SIZE).U32(8).U32(0);
  std::vector<std::uint8_t> output(input.size());
  EXPECT_EQ(rig.Call(wire::IOCTL_TSRDRV_QUERY_OID, input, output).Status, wire::STATUS_INVALID_PARAMETER);
}

}  // namespace
