/*
 * Tests the control side of SimulatedDriver: adding and removing adapters, the packed adapter-list
 * record it fills, NDISWAN name checks, the link-state OID query, the hardware filter, and the log
 * of control calls. Each test builds its own driver, adds adapters with AddAdapter and passes the
 * returned handle to every later call. Calls() returns one text entry per control call, with "
 * failed" appended on failure, and several tests compare it word for word. FailCalls and
 * RemoveAdapter drive the failure paths, and State takes a snapshot of what a failed call must not
 * change.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "driverapi/SimulatedDriver.h"
#include "platform/Event.h"

namespace {

using driverapi::AdapterHandle;
using driverapi::AdapterList;
using driverapi::AdapterMode;
using driverapi::AdapterOidRequest;
using driverapi::SimulatedDriver;
using Call = SimulatedDriver::Call;

// The records are packed, so a field may sit misaligned; GoogleTest binds its operands by
// reference, so compare copies.
template <typename T>
T Copy(T value) {
  return value;
}

// Builds a little-endian value one byte at a time, so it can read any offset in a packed record
// without an aligned load; for example, bytes 03 00 00 00 give 3.
template <typename T>
T ReadLe(const std::uint8_t* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | static_cast<T>(at[i]) << (8 * i));
  return value;
}

// An OID request with `length` data bytes after it, the data preset to 0xEE.
struct OidRequest {
  // Storage is sized to the header up to Data plus length bytes and filled with 0xEE, so any data
  // byte the driver leaves alone still reads 0xEE.
  OidRequest(AdapterHandle adapter, std::uint32_t oid, std::uint32_t length)
      : storage(offsetof(AdapterOidRequest, Data) + length, 0xEE) {
    AdapterOidRequest header{};
    header.Adapter = adapter;
    header.Oid = oid;
    header.Length = length;
    // Only the header part is copied over the buffer, so the data bytes keep the 0xEE fill.
    std::memcpy(storage.data(), &header, offsetof(AdapterOidRequest, Data));
  }
  // The reference points into storage, so it stays valid only while storage is neither resized nor
  // destroyed.
  AdapterOidRequest& request() { return *reinterpret_cast<AdapterOidRequest*>(storage.data()); }
  const std::uint8_t* data() const { return storage.data() + offsetof(AdapterOidRequest, Data); }

  std::vector<std::uint8_t> storage;
};

// Renders a handle in decimal, the form the call log uses.
std::string H(AdapterHandle h) { return std::to_string(h); }

// Where the adapter list keeps its arrays: handles are as wide as pointers, and what follows them
// moves up in a 32-bit build.
struct ListLayout {
  std::size_t HandleSize, Medium, Mac, Mtu;
};
// The offsets follow from the tested layout. A 4-byte count and 32 names of 256 bytes end at 4 +
// 32*256 = 8196, where the handles start. 32 handles of 8 bytes reach 8452 for the medium array,
// 32 mediums of 4 bytes reach 8580 for the MAC array, and 32 MACs of 6 bytes reach 8772 for the
// MTU array. With 4-byte handles, each offset after the handles drops by 128.
constexpr ListLayout kList = sizeof(void*) == 8 ? ListLayout{8, 8452, 8580, 8772} : ListLayout{4, 8324, 8452, 8644};

TEST(SimulatedDriverControl, AdapterListHoldsEachAdapterInTheOrderAdded) {
  SimulatedDriver driver;
  const SimulatedDriver::AdapterSpec adapters[] = {
      {.Name = "eth0", .Mac = {0x02, 0, 0, 0, 0, 0x01}},
      {.Name = "wlan1", .Mac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}, .Medium = 16, .Mtu = 9000},
      {.Name = "br-lan", .Mac = {0x0A, 1, 2, 3, 4, 5}, .Mtu = 1492},
  };
  std::vector<AdapterHandle> handles;
  // Handles must be nonzero and pairwise distinct; the nested loop compares each handle with every
  // earlier one.
  for (const auto& s : adapters) handles.push_back(driver.AddAdapter(s));
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], 0u);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }

  AdapterList list;
  // The 0xAB fill makes any byte the driver fails to write stand out in the zero checks below.
  std::memset(&list, 0xAB, sizeof list);
  ASSERT_TRUE(driver.GetTcpipBoundAdaptersInfo(list));
  // Checked through the raw bytes: the daemon and the program exchange this record byte for byte.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&list);
  EXPECT_EQ(ReadLe<std::uint32_t>(raw), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(adapters[i].Name);
    const std::string device = "\\DEVICE\\" + adapters[i].Name;
    // Names sit in 256-byte slots right after the 4-byte count, each with the "\DEVICE\" prefix.
    const auto* name = reinterpret_cast<const char*>(raw + 4 + 256 * i);
    EXPECT_EQ(std::string(name), device);
    // 8196 is where the handle array begins, 4 + 32*256.
    EXPECT_EQ(ReadLe<AdapterHandle>(raw + 8196 + kList.HandleSize * i), handles[i]);
    EXPECT_EQ(ReadLe<std::uint32_t>(raw + kList.Medium + 4 * i), adapters[i].Medium);
    EXPECT_EQ(0, std::memcmp(raw + kList.Mac + 6 * i, adapters[i].Mac.data(), 6));
    EXPECT_EQ(ReadLe<std::uint16_t>(raw + kList.Mtu + 2 * i), adapters[i].Mtu);
  }
  // Everything else is zeroed, not left as it was.
  for (std::size_t i = 12; i < 256; ++i) ASSERT_EQ(raw[4 + i], 0) << "name tail at " << i;
  // Slots past the third adapter, up to the last of the 32, must also be zero rather than keep the
  // 0xAB fill.
  EXPECT_EQ(list.Names[3][0], 0);
  EXPECT_EQ(Copy(list.Handles[3]), 0u);
  EXPECT_EQ(Copy(list.Mtu[31]), 0u);
  EXPECT_EQ(list.Mac[31][5], 0u);
}

TEST(SimulatedDriverControl, AdapterListShowsAtMost32AndForgetsRemovedAdapters) {
  SimulatedDriver driver;
  std::vector<AdapterHandle> handles;
  // 34 adapters are added, but the list has room for only 32, so eth32 and eth33 are left out.
  for (int i = 0; i < 34; ++i) handles.push_back(driver.AddAdapter({.Name = "eth" + std::to_string(i)}));
  AdapterList list{};
  ASSERT_TRUE(driver.GetTcpipBoundAdaptersInfo(list));
  EXPECT_EQ(Copy(list.Count), 32u);
  EXPECT_STREQ(list.Names[31], "\\DEVICE\\eth31");

  // Removing the second adapter moves every later one up a slot, which brings eth32 into the last
  // slot.
  driver.RemoveAdapter(handles[1]);
  ASSERT_TRUE(driver.GetTcpipBoundAdaptersInfo(list));
  EXPECT_EQ(Copy(list.Handles[0]), handles[0]);
  EXPECT_EQ(Copy(list.Handles[1]), handles[2]);
  EXPECT_STREQ(list.Names[31], "\\DEVICE\\eth32");

  const AdapterHandle added = driver.AddAdapter({.Name = "late"});
  // The new handle is compared with every earlier one, including the removed handles[1].
  for (AdapterHandle h : handles) EXPECT_NE(added, h) << "handles are not reused";
}

TEST(SimulatedDriverControl, FullLengthNameIsLeftWithoutTerminator) {
  SimulatedDriver driver;
  // The prefix is 8 characters, so the whole entry fills exactly kAdapterNameSize bytes with no
  // room for a terminator. The test compares a fixed-length string and expects FindAdapterIndex to
  // return 1 for the entry in slot 0 even so.
  const std::string name(driverapi::kAdapterNameSize - 8, 'n');  // "\DEVICE\" fills the rest
  driver.AddAdapter({.Name = name});
  AdapterList list{};
  ASSERT_TRUE(driver.GetTcpipBoundAdaptersInfo(list));
  EXPECT_EQ(std::string(list.Names[0], driverapi::kAdapterNameSize), "\\DEVICE\\" + name);
  EXPECT_EQ(driverapi::FindAdapterIndex(list, "\\DEVICE\\" + name), 1);
}

TEST(SimulatedDriverControl, NdiswanAnswersByDeviceNameOrTheShortForm) {
  SimulatedDriver driver;
  driver.AddAdapter({.Name = "eth0"});
  driver.AddAdapter({.Name = "ppp0", .Ndiswan = true});
  struct Case {
    const char* name;
    bool ndiswan;
  };
  // Only the full device name and the backslash-plus-short-name form match the NDISWAN adapter.
  // The bare short name, a prefix of the name, the other adapter's names and the empty string all
  // answer false, and all three checks agree on each case.
  const Case cases[] = {
      {"\\DEVICE\\ppp0", true}, {"\\ppp0", true},         {"ppp0", false}, {"\\DEVICE\\eth0", false},
      {"\\eth0", false},        {"\\DEVICE\\ppp", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(driver.IsNdiswanIp(c.name), c.ndiswan);
    EXPECT_EQ(driver.IsNdiswanIpv6(c.name), c.ndiswan);
    EXPECT_EQ(driver.IsNdiswanBh(c.name), c.ndiswan);
  }
}

TEST(SimulatedDriverControl, LinkStateQueryReportsTheConnection) {
  SimulatedDriver driver;
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
  for (bool connected : {true, false, true}) {
    SCOPED_TRACE(connected);
    driver.SetConnected(h, connected);
    // 48 data bytes leave room past the 40 that the query writes, so the 0xEE still at byte 40
    // shows the driver stops there.
    OidRequest r(h, driverapi::OID_GEN_LINK_STATE, 48);
    ASSERT_TRUE(driver.TsrdrvRequest(r.request(), false));
    EXPECT_EQ(r.data()[0], 0x80);
    EXPECT_EQ(r.data()[1], 1);
    EXPECT_EQ(ReadLe<std::uint16_t>(r.data() + 2), 40u);
    // The 32-bit value at byte 4 is 1 while connected and 2 while disconnected, and it is checked
    // again after each SetConnected in the loop.
    EXPECT_EQ(ReadLe<std::uint32_t>(r.data() + 4), connected ? 1u : 2u);
    EXPECT_EQ(r.data()[39], 0);
    EXPECT_EQ(r.data()[40], 0xEE) << "only the 40 bytes are written";
  }
  // The log shows the OID in hex and "query", because the last argument of TsrdrvRequest was
  // false.
  EXPECT_EQ(driver.Calls().back(), "TsrdrvRequest(" + H(h) + ",0x10207,query)");
}

TEST(SimulatedDriverControl, OtherOidRequestsFail) {
  struct Case {
    const char* name;
    bool knownAdapter;
    std::uint32_t oid;
    std::uint32_t length;
    bool set;
  };
  // Each case changes one thing from the working query: another OID, a set instead of a query, a
  // 39-byte buffer one short of 40, or a handle one past the only adapter's.
  const Case cases[] = {
      {"other OID", true, 0x00010202, 40, false},
      {"set", true, driverapi::OID_GEN_LINK_STATE, 40, true},
      {"short", true, driverapi::OID_GEN_LINK_STATE, 39, false},
      {"unknown adapter", false, driverapi::OID_GEN_LINK_STATE, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDriver driver;
    const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
    OidRequest r(c.knownAdapter ? h : h + 1, c.oid, c.length);
    EXPECT_FALSE(driver.TsrdrvRequest(r.request(), c.set));
    // A failed request must leave every data byte at its 0xEE fill.
    for (std::uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(r.data()[i], 0xEE);
    EXPECT_TRUE(driver.Calls().back().ends_with(" failed"));
  }
}

TEST(SimulatedDriverControl, HardwareFilterIsReadAndStored) {
  SimulatedDriver driver;
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0", .HwFilter = 0x0B});
  std::uint32_t filter = 0;
  ASSERT_TRUE(driver.GetHwPacketFilter(h, filter));
  EXPECT_EQ(filter, 0x0Bu);
  // 0x0B with the promiscuous flag added gives 0x2B, which HwFilter and a second GetHwPacketFilter
  // both report.
  ASSERT_TRUE(driver.SetHwPacketFilter(h, filter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS));
  EXPECT_EQ(driver.HwFilter(h), 0x2Bu);
  ASSERT_TRUE(driver.GetHwPacketFilter(h, filter));
  EXPECT_EQ(filter, 0x2Bu);
}

TEST(SimulatedDriverControl, CallLogKeepsTheControlCallsInOrder) {
  SimulatedDriver driver;
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
  platform::Event event;
  driverapi::PacketBuffer buffer{};
  driverapi::PacketBatch batch{};
  batch.Adapter = h;
  batch.PacketCount = 1;
  batch.Packets[0] = &buffer;
  std::uint32_t filter = 0;

  // A bridge session from start to end.
  ASSERT_TRUE(driver.IsDriverLoaded());
  ASSERT_TRUE(driver.GetHwPacketFilter(h, filter));
  // Adding 0x20 here matches the 0x2b that the expected log records below.
  ASSERT_TRUE(driver.SetHwPacketFilter(h, filter | 0x20));
  ASSERT_TRUE(driver.SetPacketEvent(h, &event));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  ASSERT_TRUE(driver.Arrive(h, driverapi::PACKET_FLAG_ON_RECEIVE, std::vector<std::uint8_t>(60)));
  ASSERT_TRUE(driver.ReadPackets(batch));
  EXPECT_FALSE(driver.ReadPackets(batch));
  ASSERT_TRUE(driver.SendPacketsToMstcp(batch));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 0}));
  ASSERT_TRUE(driver.FlushAdapterPacketQueue(h));
  ASSERT_TRUE(driver.SetPacketEvent(h, nullptr));
  ASSERT_TRUE(driver.SetHwPacketFilter(h, filter));

  // Arrive, both ReadPackets calls and SendPacketsToMstcp are absent from the expected log, so
  // none of them leaves an entry, not even the second ReadPackets that returns false on the empty
  // queue.
  const std::vector<std::string> expected = {
      "IsDriverLoaded()",
      "GetHwPacketFilter(" + H(h) + ")",
      "SetHwPacketFilter(" + H(h) + ",0x2b)",
      "SetPacketEvent(" + H(h) + ",set)",
      "SetAdapterMode(" + H(h) + ",3)",
      "SetAdapterMode(" + H(h) + ",0)",
      "FlushAdapterPacketQueue(" + H(h) + ")",
      "SetPacketEvent(" + H(h) + ",null)",
      "SetHwPacketFilter(" + H(h) + ",0xb)",
  };
  EXPECT_EQ(driver.Calls(), expected);
  driver.ClearCalls();
  EXPECT_TRUE(driver.Calls().empty());
}

TEST(SimulatedDriverControl, FlushEmptiesTheQueueAndCounts) {
  SimulatedDriver driver;
  const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 3}));
  ASSERT_TRUE(driver.Arrive(h, driverapi::PACKET_FLAG_ON_SEND, std::vector<std::uint8_t>(60)));
  ASSERT_TRUE(driver.Arrive(h, driverapi::PACKET_FLAG_ON_RECEIVE, std::vector<std::uint8_t>(60)));
  ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, 0}));
  // Leaving mode 3 for mode 0 does not drop the two queued frames; only the flush does.
  EXPECT_EQ(driver.Queued(h), 2u) << "leaving redirect mode keeps what is queued";
  ASSERT_TRUE(driver.FlushAdapterPacketQueue(h));
  EXPECT_EQ(driver.Queued(h), 0u);
  ASSERT_TRUE(driver.FlushAdapterPacketQueue(h));
  // FlushCount counts each flush call, including the second one on an already empty queue.
  EXPECT_EQ(driver.FlushCount(h), 2);
}

// One control call of each kind on adapter `h`, and the log entry it leaves.
struct ControlCall {
  // The kind that FailCalls takes to make this call fail.
  Call kind;
  // Runs the call on the given driver and adapter; only the SetPacketEvent entry uses the event.
  std::function<bool(SimulatedDriver&, AdapterHandle, platform::Event&)> invoke;
  // Builds the exact log text the call leaves on success; tests append " failed" to get the
  // failing form.
  std::function<std::string(AdapterHandle)> entry;
};

// One entry for each of the eight control calls, shared by the failure-injection and
// removed-adapter tests.
std::vector<ControlCall> ControlCalls() {
  return {
      {Call::IsDriverLoaded,
       [](SimulatedDriver& d, AdapterHandle, platform::Event&) { return d.IsDriverLoaded(); },
       [](AdapterHandle) { return std::string("IsDriverLoaded()"); }},
      {Call::GetTcpipBoundAdaptersInfo,
       [](SimulatedDriver& d, AdapterHandle, platform::Event&) {
         AdapterList list;
         // On failure the list must keep its 0xAB fill, so Count stays 0xABABABAB; on success the
         // single adapter gives Count 1.
         std::memset(&list, 0xAB, sizeof list);
         const bool ok = d.GetTcpipBoundAdaptersInfo(list);
         EXPECT_EQ(Copy(list.Count), ok ? 1u : 0xABABABABu);
         return ok;
       },
       [](AdapterHandle) { return std::string("GetTcpipBoundAdaptersInfo()"); }},
      {Call::TsrdrvRequest,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event&) {
         OidRequest r(h, driverapi::OID_GEN_LINK_STATE, 40);
         return d.TsrdrvRequest(r.request(), false);
       },
       [](AdapterHandle h) { return "TsrdrvRequest(" + H(h) + ",0x10207,query)"; }},
      {Call::SetPacketEvent,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event& e) { return d.SetPacketEvent(h, &e); },
       [](AdapterHandle h) { return "SetPacketEvent(" + H(h) + ",set)"; }},
      {Call::SetAdapterMode,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event&) {
         return d.SetAdapterMode(AdapterMode{h, 3});
       },
       [](AdapterHandle h) { return "SetAdapterMode(" + H(h) + ",3)"; }},
      {Call::FlushAdapterPacketQueue,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event&) { return d.FlushAdapterPacketQueue(h); },
       [](AdapterHandle h) { return "FlushAdapterPacketQueue(" + H(h) + ")"; }},
      {Call::GetHwPacketFilter,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event&) {
         // A failed read must leave the output at this sentinel value.
         std::uint32_t filter = 0x5A5A;
         const bool ok = d.GetHwPacketFilter(h, filter);
         if (!ok) {
           EXPECT_EQ(filter, 0x5A5Au);
         }
         return ok;
       },
       [](AdapterHandle h) { return "GetHwPacketFilter(" + H(h) + ")"; }},
      {Call::SetHwPacketFilter,
       [](SimulatedDriver& d, AdapterHandle h, platform::Event&) { return d.SetHwPacketFilter(h, 0x2B); },
       [](AdapterHandle h) { return "SetHwPacketFilter(" + H(h) + ",0x2b)"; }},
  };
}

// What a failed call must leave alone.
auto State(const SimulatedDriver& d, AdapterHandle h) {
  // Mode, hardware filter, whether an event is registered, queued frames and flush count, compared
  // together as one tuple.
  return std::make_tuple(d.Mode(h), d.HwFilter(h), d.HasPacketEvent(h), d.Queued(h), d.FlushCount(h));
}

TEST(SimulatedDriverControl, InjectedFailuresCountDownAndChangeNothing) {
  for (const ControlCall& c : ControlCalls()) {
    // Handle 0 gives each call a readable trace name before any adapter exists.
    SCOPED_TRACE(c.entry(0));
    SimulatedDriver driver;
    const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
    // The mode and one queued frame give State something to change, so a failed call that altered
    // it would show.
    ASSERT_TRUE(driver.SetAdapterMode(AdapterMode{h, driverapi::MODE_RECV_REDIRECT}));
    ASSERT_TRUE(driver.Arrive(h, driverapi::PACKET_FLAG_ON_RECEIVE, std::vector<std::uint8_t>(60)));
    platform::Event event;
    // Clearing the log here means the comparison below holds only the entries of this call kind.
    driver.ClearCalls();
    const auto before = State(driver, h);

    // A count of 2 makes the next two calls of this kind fail; the third then succeeds, and all
    // three are logged.
    driver.FailCalls(c.kind, 2);
    EXPECT_FALSE(c.invoke(driver, h, event));
    EXPECT_FALSE(c.invoke(driver, h, event));
    EXPECT_EQ(State(driver, h), before);
    EXPECT_TRUE(c.invoke(driver, h, event)) << "the third call succeeds";
    const std::vector<std::string> counted = {c.entry(h) + " failed", c.entry(h) + " failed", c.entry(h)};
    EXPECT_EQ(driver.Calls(), counted);

    // Without a count, the kind keeps failing (five times in a row here) until FailCalls with 0
    // lifts it.
    driver.FailCalls(c.kind);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.invoke(driver, h, event));
    driver.FailCalls(c.kind, 0);
    EXPECT_TRUE(c.invoke(driver, h, event));
  }
}

TEST(SimulatedDriverControl, RemovedAdapterFailsEveryCall) {
  for (const ControlCall& c : ControlCalls()) {
    // These two calls take no adapter handle, so removing the adapter cannot make them fail.
    if (c.kind == Call::IsDriverLoaded || c.kind == Call::GetTcpipBoundAdaptersInfo) continue;
    SCOPED_TRACE(c.entry(0));
    SimulatedDriver driver;
    const AdapterHandle h = driver.AddAdapter({.Name = "eth0"});
    platform::Event event;
    // A first call must succeed, so the failure below comes from the removal and not from a call
    // that could never succeed.
    ASSERT_TRUE(c.invoke(driver, h, event));
    driver.RemoveAdapter(h);
    driver.ClearCalls();
    EXPECT_FALSE(c.invoke(driver, h, event));
    EXPECT_EQ(driver.Calls(), std::vector<std::string>{c.entry(h) + " failed"});
    EXPECT_FALSE(driver.Arrive(h, driverapi::PACKET_FLAG_ON_RECEIVE, std::vector<std::uint8_t>(60)));
    // For a handle that is no longer known, every State query reads as zero, false or empty.
    EXPECT_EQ(State(driver, h), std::make_tuple(0u, 0u, false, std::size_t{0}, 0));
  }
}

}  // namespace
