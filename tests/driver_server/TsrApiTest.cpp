/*
 * Tests the client library TsrApi against a daemon that ServerRig runs on a socket, with a fake
 * data plane recording what reaches it. Each client comes from rig.Client(), and the checks look
 * on both sides: at the values a call returns, and at the rig's adapters, queues, rings, pool and
 * recorded plane calls. The tests cover adapter listing and modes, packet events with reads from
 * rings or queues, answered and unanswered batch sends, send lag, OID requests, flushing, what
 * closing a client resets, calls served at the same moment, which descriptors are taken as events,
 * how the socket path is found, and what happens when there is no daemon. TsrApiTestAccess reaches
 * TsrApi's Call and CallFirst to send requests that no public method would build.
 */
#include "driverapi/TsrApi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <future>
#include <optional>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ServerRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"
#include "wire/Codec.h"
#include "wire/CaptureStamp.h"
#include "platform/Event.h"

namespace driverapi {
// Raw requests, for what no method of the client would send.
class TsrApiTestAccess {
 public:
  // Forwards to TsrApi::Call and TsrApi::CallFirst. The tests use CallFirst where a request must
  // travel over the client's first connection.
  static TsrApi::Answer Call(TsrApi& api, const TsrApi::Exchange& exchange) { return api.Call(exchange); }
  static TsrApi::Answer CallFirst(TsrApi& api, const TsrApi::Exchange& exchange) { return api.CallFirst(exchange); }
};
}  // namespace driverapi

namespace {

using namespace std::chrono_literals;
using driverapi::PACKET_FLAG_ON_RECEIVE;
using driverapi::PACKET_FLAG_ON_SEND;
using drivertest::Copy;
using Kind = drivertest::FakeDataPlane::Kind;
using serverrig::Frame;
using serverrig::kOwnAddress;
using serverrig::kRemoteAddress;
using serverrig::ServerRig;
using serverrig::WaitUntil;

// An OID_GEN_LINK_STATE query with room for its 64-byte answer.
struct LinkStateQuery {
  // The 63 bytes of `more` sit after the request in this struct and give the answer room for the
  // 64 bytes that Length announces.
  explicit LinkStateQuery(driverapi::AdapterHandle adapter) {
    request.Adapter = adapter;
    request.Oid = driverapi::OID_GEN_LINK_STATE;
    request.Length = 64;
  }
  driverapi::AdapterOidRequest request{};
  std::uint8_t more[63]{};
};

// The adapter's mode as a client reads it back.
std::uint32_t ModeOf(driverapi::TsrApi& api, driverapi::AdapterHandle handle) {
  // A missing mode comes back as 0xFFFFFFFF, which no test expects, so a failed read-back shows as
  // a mismatch instead of a crash.
  const std::optional<std::uint32_t> mode = api.AdapterModeOf(handle);
  EXPECT_TRUE(mode.has_value());
  return mode.value_or(0xFFFFFFFF);
}

struct Batch {
  // Each packet pointer refers to this object's own buffer, and the vector is never resized
  // afterwards, so the pointers stay valid for the Batch's lifetime.
  explicit Batch(std::size_t count) : buffers(count) {
    batch.Adapter = 0;
    batch.PacketCount = static_cast<std::uint32_t>(count);
    batch.PacketsDone = 0;
    for (std::size_t i = 0; i < count; ++i) batch.Packets[i] = &buffers[i];
  }
  driverapi::PacketBatch batch{};
  std::vector<driverapi::PacketBuffer> buffers;
};

// Only the first Length bytes of the frame are compared.
std::vector<std::uint8_t> BytesOf(const driverapi::PacketBuffer& buffer) {
  return {buffer.Frame, buffer.Frame + buffer.Length};
}

// The rings belong to the first client that registers a packet event; a second client on another
// adapter keeps reading its frames from its adapter's queue, never from rings it cannot see.
TEST(TsrApi, OnlyTheRingOwnersAdaptersGoIntoTheRings) {
  ServerRig rig;
  driver::AdapterInfo info;
  info.Name = "eth1";
  info.InterfaceIndex = 3;
  const auto second = rig.table.Attach(info);
  ASSERT_TRUE(rig.table.Restart(second->Handle(), 1500));
  const auto owner = rig.Client();
  const auto other = rig.Client();
  platform::Event ownerEvent, otherEvent;
  ASSERT_TRUE(owner->SetPacketEvent(rig.Handle(), &ownerEvent));
  ASSERT_TRUE(other->SetPacketEvent(second->Handle(), &otherEvent));
  // The owner's SetPacketEvent maps its reader's kAreas areas. The second client's registration
  // adds none, because the rings already have an owner.
  EXPECT_EQ(rig.rings.AreaCount(), driverapi::RingReader::kAreas) << "the first client's areas only";
  ASSERT_TRUE(owner->SetAdapterMode({rig.Handle(), 3}));
  ASSERT_TRUE(other->SetAdapterMode({second->Handle(), 3}));

  const auto mine = Frame(70, kOwnAddress, kRemoteAddress, 1);
  const auto theirs = Frame(80, kOwnAddress, kRemoteAddress, 2);
  // A frame arriving on the owner's adapter goes into the rings. A frame on the second adapter
  // goes through the frame path into that adapter's own queue.
  EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_RECEIVE, mine).Queued);
  EXPECT_TRUE(rig.framePath.ProcessIncoming(*second, theirs, 0).Queued);
  EXPECT_EQ(rig.adapter->Queue().Length(), 0u) << "the owner's frame went into its rings";
  EXPECT_EQ(second->Queue().Length(), 1u) << "the other client's frame waits in its queue";

  Batch ownerRead(64);
  ownerRead.batch.Adapter = rig.Handle();
  ASSERT_TRUE(owner->ReadPackets(ownerRead.batch));
  ASSERT_EQ(Copy(ownerRead.batch.PacketsDone), 1u);
  EXPECT_EQ(BytesOf(ownerRead.buffers[0]), mine);
  Batch otherRead(64);
  otherRead.batch.Adapter = second->Handle();
  ASSERT_TRUE(other->ReadPackets(otherRead.batch));
  ASSERT_EQ(Copy(otherRead.batch.PacketsDone), 1u);
  EXPECT_EQ(BytesOf(otherRead.buffers[0]), theirs);

  // Once the owner is gone its rings are let go and its adapter is no longer intercepted; the
  // other client's adapter still queues its frames.
  owner->Close();
  // The daemon lets the rings go first, then puts the adapter back: wait for both.
  ASSERT_TRUE(WaitUntil([&] { return !rig.rings.Mapped() && rig.adapter->Mode() == 0u; }));
  // With the mode reset, the owner's adapter no longer takes frames, while the other client's
  // adapter still queues them.
  EXPECT_FALSE(rig.Arrive(PACKET_FLAG_ON_RECEIVE, mine).Queued);
  EXPECT_TRUE(rig.framePath.ProcessIncoming(*second, theirs, 0).Queued);
  EXPECT_EQ(second->Queue().Length(), 1u);
}

TEST(TsrApi, ListsTheDaemonsAdapters) {
  ServerRig rig;
  const auto api = rig.Client();
  EXPECT_TRUE(api->IsDriverLoaded());
  driverapi::AdapterList list{};
  // Filling the list with 0xEE first shows that the call zeroes the entries past Count instead of
  // leaving them as they were.
  std::memset(&list, 0xEE, sizeof list);
  ASSERT_TRUE(api->GetTcpipBoundAdaptersInfo(list));
  EXPECT_EQ(Copy(list.Count), 1u);
  EXPECT_STREQ(list.Names[0], "\\DEVICE\\eth0");
  EXPECT_EQ(Copy(list.Handles[0]), rig.Handle());
  EXPECT_EQ(Copy(list.Mtu[0]), 1500u);
  EXPECT_EQ(std::vector<std::uint8_t>(list.Mac[0], list.Mac[0] + 6),
            std::vector<std::uint8_t>(kOwnAddress.begin(), kOwnAddress.end()));
  EXPECT_EQ(Copy(list.Handles[1]), 0u) << "entries past the count are zero";
  // FindAdapterIndex returns 1 for the name held in Names[0].
  EXPECT_EQ(driverapi::FindAdapterIndex(list, "\\DEVICE\\eth0"), 1);
  EXPECT_FALSE(api->IsNdiswanIp("\\DEVICE\\eth0"));
  EXPECT_FALSE(api->IsNdiswanIpv6("\\DEVICE\\eth0"));
  EXPECT_FALSE(api->IsNdiswanBh("\\DEVICE\\eth0"));
}

TEST(TsrApi, SetsTheAdapterMode) {
  ServerRig rig;
  const auto api = rig.Client();
  // The send and receive redirect flags read back as mode 3, and the data plane saw exactly one
  // Install carrying that mode.
  ASSERT_TRUE(api->SetAdapterMode({rig.Handle(), driverapi::MODE_SEND_REDIRECT | driverapi::MODE_RECV_REDIRECT}));
  EXPECT_EQ(rig.adapter->Mode(), 3u);
  EXPECT_EQ(ModeOf(*api, rig.Handle()), 3u);
  ASSERT_EQ(rig.plane.CallsOf(Kind::Install).size(), 1u);
  EXPECT_EQ(rig.plane.CallsOf(Kind::Install)[0].Mode, 3u);

  // A handle 1000 past the rig's adapter names no adapter. With failHooks set, the plane refuses
  // the change, and the earlier mode 3 stays in place.
  EXPECT_FALSE(api->SetAdapterMode({rig.Handle() + 1000, 3})) << "unknown adapter";
  rig.plane.failHooks = true;
  EXPECT_FALSE(api->SetAdapterMode({rig.Handle(), 1})) << "the binding refused";
  EXPECT_EQ(rig.adapter->Mode(), 3u);
  EXPECT_TRUE(api->IsDriverLoaded()) << "a refused request leaves the connection usable";
}

TEST(TsrApi, PacketEventAndBatchRead) {
  ServerRig rig;
  const auto api = rig.Client();
  platform::Event event;
  ASSERT_TRUE(api->SetPacketEvent(rig.Handle(), &event));
  ASSERT_TRUE(api->SetAdapterMode({rig.Handle(), 3}));

  const auto out = Frame(60, kRemoteAddress, kOwnAddress, 1);
  const auto in = Frame(1514, kOwnAddress, kRemoteAddress, 2);
  const auto small = Frame(1, kOwnAddress, kRemoteAddress, 3);
  EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_SEND, out).Queued);
  // The first queued frame signals the registered event within five seconds.
  ASSERT_EQ(platform::WaitAny({&event}, 5s), 0) << "signalled through the passed eventfd";
  EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_RECEIVE, in).Queued);
  EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_RECEIVE, small).Queued);

  // A batch of two takes the first two frames in arrival order, with their directions, and leaves
  // the small frame for the next read. StaticFilterIndex is -1 on a frame that came through no
  // static filter.
  Batch read(2);
  read.batch.Adapter = rig.Handle();
  ASSERT_TRUE(api->ReadPackets(read.batch));
  EXPECT_EQ(Copy(read.batch.PacketsDone), 2u);
  EXPECT_EQ(BytesOf(read.buffers[0]), out);
  EXPECT_EQ(Copy(read.buffers[0].Direction), PACKET_FLAG_ON_SEND);
  EXPECT_EQ(BytesOf(read.buffers[1]), in);
  EXPECT_EQ(Copy(read.buffers[1].Direction), PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(Copy(read.buffers[1].StaticFilterIndex), -1);

  Batch rest(64);
  rest.batch.Adapter = rig.Handle();
  ASSERT_TRUE(api->ReadPackets(rest.batch));
  EXPECT_EQ(Copy(rest.batch.PacketsDone), 1u);
  EXPECT_EQ(BytesOf(rest.buffers[0]), small);
  EXPECT_FALSE(api->ReadPackets(rest.batch)) << "nothing queued";
  // Once every frame has been read, the pool's free count is back to its full size.
  EXPECT_EQ(rig.pool.NormalFree(), rig.pool.Size()) << "every frame read went back to the pool";

  // The event is reset and then unregistered, so a frame arriving afterwards must not signal it
  // again.
  event.Reset();
  ASSERT_TRUE(api->SetPacketEvent(rig.Handle(), nullptr));
  EXPECT_TRUE(rig.Arrive(PACKET_FLAG_ON_SEND, out).Queued);
  EXPECT_EQ(platform::WaitAny({&event}, 0ms), platform::kWaitTimeout) << "unregistered";
}

TEST(TsrApi, BatchSendsReachTheBinding) {
  ServerRig rig;
  const auto api = rig.Client();
  const std::vector<std::vector<std::uint8_t>> frames{Frame(60, kRemoteAddress, kOwnAddress, 1),
                                                      Frame(1514, kRemoteAddress, kOwnAddress, 2),
                                                      Frame(14, kRemoteAddress, kOwnAddress, 3)};
  // Three frames of 60, 1514 and 14 bytes, each tagged with Dot1q 0x100 + i, go down to the
  // adapter and up the stack. Each direction arrives as one plane call carrying the frames in
  // order.
  Batch send(frames.size());
  send.batch.Adapter = rig.Handle();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    send.buffers[i].Length = static_cast<std::uint32_t>(frames[i].size());
    send.buffers[i].Dot1q = 0x100 + static_cast<std::uint32_t>(i);
    std::memcpy(send.buffers[i].Frame, frames[i].data(), frames[i].size());
  }
  ASSERT_TRUE(api->SendPacketsToAdapter(send.batch));
  ASSERT_TRUE(api->SendPacketsToMstcp(send.batch));
  // The daemon answers a checked batch first and injects it right after.
  ASSERT_TRUE(WaitUntil([&] { return rig.plane.CallsOf(Kind::Indicate).size() == 1; }));
  const auto sent = rig.plane.CallsOf(Kind::Send);
  const auto indicated = rig.plane.CallsOf(Kind::Indicate);
  ASSERT_EQ(sent.size(), 1u) << "one batch, one call";
  ASSERT_EQ(indicated.size(), 1u);
  EXPECT_EQ(sent[0].Frames, frames);
  EXPECT_EQ(sent[0].Dot1q, (std::vector<std::uint32_t>{0x100, 0x101, 0x102}));
  EXPECT_EQ(indicated[0].Frames, frames);
  EXPECT_EQ(sent[0].Adapter, rig.Handle());

  // An oversized frame is skipped and reported, the others still go.
  send.buffers[1].Length = 4000;
  // A 4000-byte frame is too long: the call reports failure, yet frames 0 and 2 still go out in a
  // second Send. The wait is needed because that Send follows the answer.
  EXPECT_FALSE(api->SendPacketsToAdapter(send.batch));
  ASSERT_TRUE(WaitUntil([&] { return rig.plane.CallsOf(Kind::Send).size() == 2; }));
  const auto after = rig.plane.CallsOf(Kind::Send);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].Frames, (std::vector<std::vector<std::uint8_t>>{frames[0], frames[2]}));

  // An unknown adapter and a PacketCount of 65 are both refused before anything is sent, so the
  // Send count stays at two.
  send.batch.Adapter = rig.Handle() + 1000;
  EXPECT_FALSE(api->SendPacketsToAdapter(send.batch)) << "unknown adapter";
  send.batch.PacketCount = 65;
  EXPECT_FALSE(api->SendPacketsToAdapter(send.batch)) << "more than a batch holds";
  EXPECT_EQ(rig.plane.CallsOf(Kind::Send).size(), 2u);
}

// The send areas this process holds open: tsrapi names each memfd it makes for one.
std::size_t OpenSendAreas() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A memfd shows in /proc/self/fd as a link named "/memfd:" followed by its name, so a prefix
    // match counts every send area whatever follows the name.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("/memfd:tsrapi-send")) ++count;
  }
  return count;
}

// Neither connecting nor SendWithoutAnswers creates a send area. Registering the packet event
// does: two areas for an unanswered client, none for an answered one.
TEST(TsrApi, AClientThatSendsWithoutAnswersHasBothLanesReadyBeforeItReadsAFrame) {
  ServerRig rig;
  for (const bool unanswered : {false, true}) {
    SCOPED_TRACE(unanswered ? "without answers" : "answered");
    const std::size_t before = OpenSendAreas();
    const auto api = rig.Client();
    if (unanswered) api->SendWithoutAnswers();
    EXPECT_EQ(OpenSendAreas(), before);
    platform::Event event;
    ASSERT_TRUE(api->SetPacketEvent(rig.Handle(), &event));
    // One for the frames out on the adapter, one for those up the stack.
    EXPECT_EQ(OpenSendAreas(), before + (unanswered ? 2u : 0u));
    ASSERT_TRUE(api->SetPacketEvent(rig.Handle(), nullptr));
  }
}

TEST(TsrApi, UnansweredSendsKeepEachDirectionsOrder) {
  ServerRig rig;
  const auto api = rig.Client();
  api->SendWithoutAnswers();
  constexpr int kBatches = 40;
  std::vector<std::vector<std::uint8_t>> expected;
  // Forty batches of two frames each. Lengths 60 + i and the distinct last argument 2i + j make
  // every frame different, so a reordering cannot go unnoticed.
  for (int i = 0; i < kBatches; ++i) {
    Batch send(2);
    send.batch.Adapter = rig.Handle();
    for (int j = 0; j < 2; ++j) {
      const auto frame = Frame(static_cast<std::size_t>(60 + i), kRemoteAddress, kOwnAddress, static_cast<std::uint8_t>(2 * i + j));
      send.buffers[j].Length = static_cast<std::uint32_t>(frame.size());
      std::memcpy(send.buffers[j].Frame, frame.data(), frame.size());
      expected.push_back(frame);
    }
    ASSERT_TRUE(api->SendPacketsToAdapter(send.batch));
    ASSERT_TRUE(api->SendPacketsToMstcp(send.batch));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return rig.plane.CallsOf(Kind::Send).size() == kBatches && rig.plane.CallsOf(Kind::Indicate).size() == kBatches;
  }));
  // Concatenating the frames of every call in a direction must give exactly the order they were
  // sent in, for adapter sends and stack indications alike.
  for (const Kind kind : {Kind::Send, Kind::Indicate}) {
    std::vector<std::vector<std::uint8_t>> carried;
    for (const auto& call : rig.plane.CallsOf(kind)) carried.insert(carried.end(), call.Frames.begin(), call.Frames.end());
    EXPECT_EQ(carried, expected) << "the frames leave in the order they were sent";
  }
  EXPECT_TRUE(api->IsDriverLoaded()) << "answered requests still work beside them";

  // What the daemon would refuse is not learnt, and costs the connection nothing.
  Batch wrong(1);
  wrong.batch.Adapter = rig.Handle() + 1000;
  // An unanswered send to an unknown adapter reports success on the client side. The daemon passes
  // nothing to the plane, and the connection keeps working.
  EXPECT_TRUE(api->SendPacketsToAdapter(wrong.batch));
  EXPECT_TRUE(api->IsDriverLoaded());
  EXPECT_EQ(rig.plane.CallsOf(Kind::Send).size(), static_cast<std::size_t>(kBatches));

  api->Close();
  // After Close, even an unanswered send fails.
  EXPECT_FALSE(api->SendPacketsToAdapter(wrong.batch)) << "a closed handle sends nothing";
}

TEST(TsrApi, TheLagTheDaemonMeasuresOnReleasedFramesReachesTheEngine) {
  ServerRig rig;
  const auto api = rig.Client();
  // SendLag is empty until SendWithoutAnswers, and after it holds a zero-valued SendLags until the
  // daemon has measured something.
  EXPECT_EQ(api->SendLag(), std::nullopt) << "answered sends do not travel through the areas that measure it";
  api->SendWithoutAnswers();
  EXPECT_EQ(api->SendLag(), driverapi::SendLags{});

  const auto frame = Frame(60, kRemoteAddress, kOwnAddress, 1);
  // A batch of `count` frames, stamped under `marker` as released `age` before it is made, if given:
  // a slow machine (a sanitizer's build) cannot age them past what the daemon counts.
  const auto send = [&](std::uint32_t count, std::optional<std::uint64_t> age,
                        std::uint16_t marker = wire::kReleaseStampMarker) {
    Batch batch(count);
    batch.batch.Adapter = rig.Handle();
    // Stamping the frames with now minus `age` makes them look released `age` nanoseconds ago.
    // Without an age, no stamp is written.
    const std::uint64_t released = age ? wire::MonotonicNowNs() - *age : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      batch.buffers[i].Length = static_cast<std::uint32_t>(frame.size());
      std::memcpy(batch.buffers[i].Frame, frame.data(), frame.size());
      if (age) wire::StoreStamp(batch.buffers[i], marker, released);
    }
    const std::size_t before = rig.plane.CallsOf(Kind::Send).size();
    ASSERT_TRUE(api->SendPacketsToAdapter(batch.batch));
    ASSERT_TRUE(WaitUntil([&] { return rig.plane.CallsOf(Kind::Send).size() == before + 1; }));
  };
  // The daemon publishes the shortest lag of every 64 frames in a stream and the median of every 15
  // quiet ones once they are out, and counts none that took over 2 ms: on a slow machine the
  // connection's first send may take that long, and the client may write its next batch before the
  // last one's figure is out, so a few more are sent until both are measured.
  std::optional<driverapi::SendLags> lag;
  std::uint64_t start = 0;
  // At most fifty attempts, stopping as soon as both the Busy and Quiet figures are nonzero.
  // `start` is reset on every attempt.
  for (int attempt = 0; attempt < 50 && (!lag || lag->Busy.count() == 0 || lag->Quiet.count() == 0); ++attempt) {
    start = wire::MonotonicNowNs();
    send(64, 200'000);
    send(15, 400'000, wire::kQuietReleaseStampMarker);
    // The client learns the figures as it writes its next batch.
    send(1, std::nullopt);
    lag = api->SendLag();
  }
  ASSERT_TRUE(lag);
  // A measured lag is at least the stamp's age, and at most that age plus the time the last
  // attempt took. For example, Busy lies between 200 µs and `most` + 200 µs.
  const std::uint64_t most = wire::MonotonicNowNs() - start;
  EXPECT_GE(lag->Busy.count(), 200'000);
  EXPECT_LE(static_cast<std::uint64_t>(lag->Busy.count()), most + 200'000);
  EXPECT_GE(lag->Quiet.count(), 400'000);
  EXPECT_LE(static_cast<std::uint64_t>(lag->Quiet.count()), most + 400'000);
}

TEST(TsrApi, OidRequests) {
  ServerRig rig;
  const auto api = rig.Client();
  // The plane reports a connected link. The answer's four bytes at offset 4 of Data must read 1
  // for the connected state, and Length stays 64.
  rig.plane.linkState = driver::LinkState{driver::MediaConnectState::Connected, driver::MediaDuplexState::Full,
                                          1'000'000'000, 1'000'000'000};
  LinkStateQuery linkState(rig.Handle());
  ASSERT_TRUE(api->TsrdrvRequest(linkState.request, false));
  std::uint32_t connect;
  std::memcpy(&connect, linkState.request.Data + 4, sizeof connect);
  EXPECT_EQ(connect, 1u);
  EXPECT_EQ(Copy(linkState.request.Length), 64u);

  std::uint32_t filter = 0;
  ASSERT_TRUE(api->GetHwPacketFilter(rig.Handle(), filter));
  EXPECT_EQ(filter, driver::kDefaultPacketFilter);
  // Adding the promiscuous bit to the default filter reads back as the combined value and reaches
  // the plane as one Promiscuous call with On set.
  ASSERT_TRUE(api->SetHwPacketFilter(rig.Handle(), filter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS));
  ASSERT_TRUE(api->GetHwPacketFilter(rig.Handle(), filter));
  EXPECT_EQ(filter, driver::kDefaultPacketFilter | driverapi::NDIS_PACKET_TYPE_PROMISCUOUS);
  const auto promiscuous = rig.plane.CallsOf(Kind::Promiscuous);
  ASSERT_EQ(promiscuous.size(), 1u);
  EXPECT_TRUE(promiscuous[0].On);

  linkState.request.Oid = 0x0001020B;  // answered by nobody here
  EXPECT_FALSE(api->TsrdrvRequest(linkState.request, false));
  EXPECT_FALSE(api->GetHwPacketFilter(rig.Handle() + 1000, filter));
}

TEST(TsrApi, FlushEmptiesTheQueue) {
  ServerRig rig;
  const auto api = rig.Client();
  ASSERT_TRUE(api->SetAdapterMode({rig.Handle(), 3}));
  // The rig adapter is in mode 3, so both frames queue. The flush drops them, a read then finds
  // nothing, and a flush on an unknown handle fails.
  rig.Arrive(PACKET_FLAG_ON_SEND, Frame(60, kRemoteAddress, kOwnAddress));
  rig.Arrive(PACKET_FLAG_ON_RECEIVE, Frame(60, kOwnAddress, kRemoteAddress));
  ASSERT_EQ(rig.adapter->Queue().Length(), 2u);
  ASSERT_TRUE(api->FlushAdapterPacketQueue(rig.Handle()));
  EXPECT_EQ(rig.adapter->Queue().Length(), 0u);
  Batch read(4);
  read.batch.Adapter = rig.Handle();
  EXPECT_FALSE(api->ReadPackets(read.batch));
  EXPECT_FALSE(api->FlushAdapterPacketQueue(rig.Handle() + 1000));
}

TEST(TsrApi, LastClientClosingResetsTheAdapters) {
  ServerRig rig;
  auto first = rig.Client();
  auto second = rig.Client();
  ASSERT_TRUE(first->IsDriverLoaded());
  ASSERT_TRUE(second->IsDriverLoaded());
  ASSERT_TRUE(first->SetAdapterMode({rig.Handle(), 3}));
  // Closing a client resets the mode of the adapter it set, even though another client is still
  // connected.
  first->Close();
  EXPECT_FALSE(first->IsDriverLoaded()) << "a closed handle fails every call";
  EXPECT_TRUE(WaitUntil([&] { return ModeOf(*second, rig.Handle()) == 0u; }))
      << "the closing client's adapter is reset although another client is still open";

  // Once the last client is gone, no connection is open, the mode is 0, and the hooks were removed
  // exactly once.
  second.reset();
  ASSERT_TRUE(WaitUntil([&] { return rig.device.OpenCount() == 0; }));
  EXPECT_EQ(rig.adapter->Mode(), 0u);
  EXPECT_EQ(rig.plane.CallsOf(Kind::Remove).size(), 1u);
}

TEST(TsrApi, ClientsAndThreadsAreServedConcurrently) {
  ServerRig rig;
  const auto shared = rig.Client();
  const auto other = rig.Client();
  // A link-state query that stays inside the daemon until the test lets it go.
  const auto query = [&rig](driverapi::TsrApi& api) {
    LinkStateQuery linkState(rig.Handle());
    return api.TsrdrvRequest(linkState.request, false);
  };
  // With the gate closed, the plane holds any call that reaches it, so the query stays in progress
  // inside the daemon.
  rig.plane.CloseGate();
  std::future<bool> held = std::async(std::launch::async, [&] { return query(*shared); });
  // The gate is opened before failing, because the future that std::async returns waits for its
  // task in its destructor and would otherwise never finish.
  if (!rig.plane.WaitForGateArrivals(1, 10s)) {
    rig.plane.OpenGate();
    FAIL() << "the query never reached the daemon's binding";
  }

  // While that call is in progress, other threads of the same client and another client are
  // answered: each would wait for the gate if calls were served one at a time.
  std::future<int> sameClient = std::async(std::launch::async, [&] {
    int done = 0;
    for (int i = 0; i < 20; ++i) {
      driverapi::AdapterList list{};
      std::uint32_t filter = 0;
      if (shared->GetTcpipBoundAdaptersInfo(list) && list.Handles[0] == rig.Handle() &&
          shared->GetHwPacketFilter(rig.Handle(), filter) && filter == driver::kDefaultPacketFilter)
        ++done;
    }
    return done;
  });
  std::future<bool> otherClient = std::async(std::launch::async, [&] {
    driverapi::AdapterList list{};
    return other->GetTcpipBoundAdaptersInfo(list) && list.Handles[0] == rig.Handle();
  });
  // Twenty round trips from another thread of the same client and one from another client must all
  // finish within ten seconds while the query is held.
  const bool answeredMeanwhile = sameClient.wait_for(10s) == std::future_status::ready &&
                                 otherClient.wait_for(10s) == std::future_status::ready;
  // Opening the gate before asserting lets the held query finish, so the futures can be destroyed
  // even when the assertion fails.
  rig.plane.OpenGate();
  ASSERT_TRUE(answeredMeanwhile) << "a call waited for another one in progress";
  EXPECT_EQ(sameClient.get(), 20);
  EXPECT_TRUE(otherClient.get());
  EXPECT_TRUE(held.get());

  // Each client: its first connection, plus at most kMaxConnections for calls at the same moment.
  EXPECT_LE(rig.device.OpenCount(), 2 * (1 + static_cast<int>(driverapi::TsrApi::kMaxConnections)));
}

TEST(TsrApi, OnlyEventfdsAreAcceptedAsEvents) {
  ServerRig rig;
  const auto api = rig.Client();
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const platform::FileDescriptor readEnd(pipe[0]), writeEnd(pipe[1]);
  // A raw packet-event request: the adapter handle, followed by a nonzero 64-bit field that names
  // an event.
  struct {
    driverapi::AdapterHandle Adapter;
    std::uint64_t Event;
  } record{rig.Handle(), 1};
  const auto input = std::span(reinterpret_cast<const std::uint8_t*>(&record), sizeof record);

  // The pipe's write end is sent as the event descriptor and is refused. The pipe is non-blocking,
  // so reading it while empty returns -1 at once instead of hanging.
  const auto refused = driverapi::TsrApiTestAccess::Call(*api, {.Code = wire::IOCTL_TSRDRV_SET_PACKET_EVENT, .Input = input, .Descriptor = writeEnd.get()});
  ASSERT_TRUE(refused.Delivered);
  EXPECT_EQ(refused.Status, wire::STATUS_INVALID_PARAMETER);
  ASSERT_TRUE(api->SetAdapterMode({rig.Handle(), 3}));
  rig.Arrive(PACKET_FLAG_ON_SEND, Frame(60, kRemoteAddress, kOwnAddress));
  char byte;
  EXPECT_EQ(::read(readEnd.get(), &byte, 1), -1) << "the pipe was never written";

  // Naming an event in the request but passing no descriptor is refused as well.
  const auto missing = driverapi::TsrApiTestAccess::CallFirst(*api, {.Code = wire::IOCTL_TSRDRV_SET_PACKET_EVENT, .Input = input});
  EXPECT_EQ(missing.Status, wire::STATUS_INVALID_PARAMETER) << "an event named but not passed";

  platform::Event event;
  // Over the first connection, which set the mode and so owns the adapter.
  const auto accepted =
      driverapi::TsrApiTestAccess::CallFirst(*api, {.Code = wire::IOCTL_TSRDRV_SET_PACKET_EVENT, .Input = input, .Descriptor = event.fd()});
  EXPECT_EQ(accepted.Status, wire::STATUS_SUCCESS);
}

// Connecting to a path where nothing listens yields a handle on which every call fails.
TEST(TsrApi, NoDaemonMeansNoDriver) {
  serverrig::TempDir dir;
  const auto api = driverapi::TsrApi::Connect(dir.path() + "/absent.sock");
  EXPECT_FALSE(api->IsDriverLoaded());
  driverapi::AdapterList list{};
  EXPECT_FALSE(api->GetTcpipBoundAdaptersInfo(list));
  EXPECT_FALSE(api->SetAdapterMode({1, 3}));
  Batch read(1);
  EXPECT_FALSE(api->ReadPackets(read.batch));
  EXPECT_FALSE(api->SendPacketsToAdapter(read.batch));
}

TEST(TsrApi, DeviceNameMapsToTheSocketFromTheEnvironment) {
  ServerRig rig;
  // The variable is saved first and restored or removed at the end, so later tests see the
  // environment as it was.
  const char* previous = std::getenv("TSRDRV_SOCKET");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("TSRDRV_SOCKET", rig.socketPath.c_str(), 1);
  EXPECT_EQ(driverapi::DefaultSocketPath(), rig.socketPath);
  // Both "TSRDRV" and "tsrdrv" open the socket named by the variable, so the name match ignores
  // case. Any other name fails.
  EXPECT_TRUE(driverapi::TsrApi::OpenFilterDriver(L"TSRDRV")->IsDriverLoaded());
  EXPECT_TRUE(driverapi::TsrApi::OpenFilterDriver(L"tsrdrv")->IsDriverLoaded());
  EXPECT_FALSE(driverapi::TsrApi::OpenFilterDriver(L"OTHER")->IsDriverLoaded());
  if (previous != nullptr) {
    ::setenv("TSRDRV_SOCKET", saved.c_str(), 1);
  } else {
    ::unsetenv("TSRDRV_SOCKET");
    EXPECT_EQ(driverapi::DefaultSocketPath(), "/run/tsrdrv/TSRDRV.sock");
  }
}

TEST(TsrApi, DaemonGoingAwayFailsLaterCalls) {
  auto rig = std::make_unique<ServerRig>();
  const auto api = rig->Client();
  ASSERT_TRUE(api->IsDriverLoaded());
  // Destroying the rig takes the daemon away, so the already connected client fails every later
  // call.
  rig.reset();
  EXPECT_FALSE(api->IsDriverLoaded());
  EXPECT_FALSE(api->SetAdapterMode({1, 3}));
}

}  // namespace
