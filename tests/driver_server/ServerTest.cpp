/*
 * Tests the control server through its Unix seqpacket socket. They cover how the socket file is
 * made, replaced and removed, and how malformed or out-of-step requests are refused or end the
 * connection. They check that unanswered batch sends, inline or from a mapped send area, reach the
 * fake binding in the connection's order, both on the connection's own thread and when lent to the
 * daemon's frame loop. They also cover read answers and which users may connect. Most tests run
 * the daemon in-process through ServerRig and talk to it with RawConnect and Exchange; the answer
 * to a version request is how a test knows that earlier unanswered sends were handled.
 */
#include "driver/server/ControlServer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "ServerRig.h"
#include "wire/ControlCodes.h"
#include "wire/Status.h"
#include "wire/Codec.h"
#include "driver/server/PeerAccess.h"
#include "driver/server/SocketFile.h"
#include "driverapi/SendAreaWriter.h"
#include "driverapi/SocketMessage.h"
#include "wire/PacketRing.h"

namespace {

using serverrig::ServerRig;

// Connects without the client library, so a test can send bytes the library would never build. A
// failed connect returns an empty descriptor, which the tests check with ASSERT_TRUE before going
// on.
platform::FileDescriptor RawConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

std::vector<std::uint8_t> VersionRequest() {
  std::vector<std::uint8_t> message;
  // A version request with no input, no buffers and room for 4 bytes of output, which the version
  // test checks as the answer's size.
  wire::EncodeRequest({wire::IOCTL_TSRDRV_GET_VERSION, {}, 4, {}, 0}, message);
  return message;
}

// The answer to `message`, sent with `descriptor` beside it unless that is -1; nothing when the
// connection ended instead.
std::optional<wire::DecodedResponse> Exchange(int socket, const std::vector<std::uint8_t>& message,
                                                  std::vector<std::uint8_t>& storage, int descriptor = -1) {
  // A descriptor of -1 sends the message alone; otherwise the descriptor travels beside it, as the
  // map request needs.
  if (!driverapi::SendMessage(socket, message, descriptor)) return std::nullopt;
  // Sized to the largest response, so one recv takes any answer whole; a seqpacket record read
  // into a smaller buffer would be cut short.
  storage.resize(wire::kMaxResponseSize);
  const ssize_t received = ::recv(socket, storage.data(), storage.size(), 0);
  // Zero means the server closed the connection; the tests read a nullopt here as "closed without
  // an answer".
  if (received <= 0) return std::nullopt;
  wire::DecodedResponse response;
  // An answer that fails to decode also gives nullopt, so a test cannot tell a garbled answer from
  // a closed connection.
  if (wire::DecodeResponse(std::span(storage.data(), static_cast<std::size_t>(received)), {}, response) !=
      wire::DecodeStatus::Ok)
    return std::nullopt;
  return response;
}

TEST(ControlServer, SocketAppearsReadyWithRestrictedAccessAndGoesOnStop) {
  serverrig::TempDir dir;
  const std::string path = dir.path() + "/TSRDRV.sock";
  {
    // A socket whose daemon has gone: bound, never listened on.
    const platform::FileDescriptor stale(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const sockaddr_un address = driver::server::AddressOf(path);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // The stale file's inode is kept, so the test can later show that Start replaced the file rather
  // than reusing it.
  struct stat staleInfo{};
  ASSERT_EQ(::stat(path.c_str(), &staleInfo), 0);
  {
    drivertest::FakeDataPlane plane;
    driver::PacketPool pool{16};
    driver::AdapterTable table{{}, pool, plane};
    driver::StaticFilters filters;
    // This device has no shared rings, unlike the one ServerRig builds.
    driver::ControlDevice device{pool, table, plane, filters};
    driver::server::ControlServer server(path, device);
    struct stat info{};
    server.Start();
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_NE(info.st_ino, staleInfo.st_ino) << "the stale socket was replaced";
    const auto group = driver::server::AccessGroup();
    // With an access group the socket is readable and writable by owner and group (0660); without
    // one, by the owner alone (0600).
    EXPECT_EQ(info.st_mode & 0777, group ? 0660u : 0600u);
    if (group) {
      EXPECT_EQ(info.st_gid, *group);
    }
    EXPECT_EQ(info.st_uid, ::geteuid());
    // No file may remain at path + ".new" once Start has returned.
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    EXPECT_TRUE(driverapi::TsrApi::Connect(path)->IsDriverLoaded());
    server.Stop();
    // Stop removes the socket file, and the second Stop must be harmless on a server already
    // stopped.
    EXPECT_FALSE(std::filesystem::exists(path));
    server.Stop();
  }
}

TEST(ControlServer, MalformedRequestsAreRefusedAndFramingErrorsClose) {
  ServerRig rig;
  const auto socket = RawConnect(rig.socketPath);
  ASSERT_TRUE(socket);
  std::vector<std::uint8_t> storage;

  // A well-formed version request with one byte too many, refused for its length.
  auto longer = VersionRequest();
  longer.push_back(0);
  auto tooBig = VersionRequest();
  tooBig.resize(wire::kMaxRequestSize + 100);  // truncated on receipt
  const std::uint32_t bigInput = wire::kMaxInput;
  // Writes kMaxInput into the four bytes at offset 12, so the header claims more than the
  // truncated message carries.
  std::memcpy(tooBig.data() + 12, &bigInput, 4);
  // Each bad message is answered with INVALID_PARAMETER and no output; the connection stays open,
  // as the next exchange shows.
  for (const auto* message : {&longer, &tooBig}) {
    const auto answer = Exchange(socket.get(), *message, storage);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, wire::STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(answer->Output.empty());
  }
  const auto version = Exchange(socket.get(), VersionRequest(), storage);
  ASSERT_TRUE(version) << "malformed requests leave the connection open";
  EXPECT_EQ(version->Status, wire::STATUS_SUCCESS);
  ASSERT_EQ(version->Output.size(), 4u);

  const std::vector<std::uint8_t> garbage(40, 0x5A);
  EXPECT_FALSE(Exchange(socket.get(), garbage, storage)) << "not this protocol: closed";
  EXPECT_TRUE(rig.Client()->IsDriverLoaded()) << "other clients are unaffected";
}

// Served by the connection's own thread, and with the connection lent to the daemon's frame loop
// after its first unanswered send: a request that wants an answer goes back to the thread.
class UnansweredSends : public ::testing::TestWithParam<bool> {};

TEST_P(UnansweredSends, OnlyBatchSendsGoUnanswered) {
  ServerRig rig(GetParam());
  const auto socket = RawConnect(rig.socketPath);
  ASSERT_TRUE(socket);
  std::vector<std::uint8_t> storage;

  // Two unanswered sends, then a version request: its answer is the first thing to come back,
  // and the frames are out by then.
  wire::PacketBuffer frames[2]{};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto bytes = serverrig::Frame(60, serverrig::kRemoteAddress, serverrig::kOwnAddress, static_cast<std::uint8_t>(i + 1));
    frames[i].Length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(frames[i].Frame, bytes.data(), bytes.size());
  }
  wire::PacketBatch batch{};
  batch.Adapter = rig.Handle();
  // One frame per request, so each of the two sends should give one Send call on the binding.
  batch.PacketCount = 1;
  std::vector<std::uint8_t> input(sizeof batch);
  std::memcpy(input.data(), &batch, sizeof batch);
  for (const auto& frame : frames) {
    const wire::PacketBuffer* buffers[] = {&frame};
    wire::RequestView view{wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER, input, 0, buffers, 0};
    view.NoAnswer = true;
    std::vector<std::uint8_t> message;
    ASSERT_TRUE(wire::EncodeRequest(view, message));
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE
    // in the test process.
    ASSERT_EQ(::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  }
  const auto version = Exchange(socket.get(), VersionRequest(), storage);
  ASSERT_TRUE(version) << "unanswered sends leave nothing unread and the connection open";
  EXPECT_EQ(version->Status, wire::STATUS_SUCCESS);
  // Exactly two Send calls, one for each unanswered request, each carrying its frame unchanged.
  const auto sent = rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Frames.at(0), std::vector<std::uint8_t>(frames[0].Frame, frames[0].Frame + frames[0].Length));
  EXPECT_EQ(sent[1].Frames.at(0), std::vector<std::uint8_t>(frames[1].Frame, frames[1].Frame + frames[1].Length));

  // Any other request that asks for no answer is a client out of step: closed.
  std::vector<std::uint8_t> silentVersion;
  // A version request flagged NoAnswer: only batch sends may go unanswered, so the server must
  // close instead.
  wire::RequestView view{wire::IOCTL_TSRDRV_GET_VERSION, {}, 4, {}, 0};
  view.NoAnswer = true;
  ASSERT_TRUE(wire::EncodeRequest(view, silentVersion));
  ASSERT_EQ(::send(socket.get(), silentVersion.data(), silentVersion.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(silentVersion.size()));
  EXPECT_FALSE(Exchange(socket.get(), VersionRequest(), storage)) << "closed without an answer";
}

// An unanswered batch send of `frames`: in the send area when `area` is given, inline otherwise.
bool SendBatch(int socket, wire::AdapterHandle adapter, std::vector<const wire::PacketBuffer*> frames,
               driverapi::SendAreaWriter* area) {
  wire::PacketBatch batch{};
  batch.Adapter = adapter;
  batch.PacketCount = static_cast<std::uint32_t>(frames.size());
  wire::RequestView view{wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER,
                         std::span(reinterpret_cast<const std::uint8_t*>(&batch), sizeof batch), 0, {}, 0};
  view.NoAnswer = true;
  // With an area, the frames go into shared memory first and the message carries only their count
  // in AreaFrames. A full area makes Write fail, and then nothing is sent.
  if (area != nullptr) {
    if (!area->Write(frames)) return false;
    view.AreaFrames = static_cast<std::uint32_t>(frames.size());
  } else {
    view.Buffers = frames;
  }
  std::vector<std::uint8_t> message;
  return wire::EncodeRequest(view, message) &&
         ::send(socket, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
}

TEST_P(UnansweredSends, FramesInTheSendAreaAndInlineLeaveInTheConnectionsOrder) {
  ServerRig rig(GetParam());
  const auto socket = RawConnect(rig.socketPath);
  ASSERT_TRUE(socket);
  std::vector<std::uint8_t> storage;
  driverapi::SendAreaWriter area;
  ASSERT_TRUE(area.Create());
  // The record gives the length of the area whose descriptor is passed beside the map request.
  wire::SharedMemoryRecord record{0, area.Length()};
  std::vector<std::uint8_t> map;
  ASSERT_TRUE(wire::EncodeRequest(
      {wire::IOCTL_TSRDRV_MAP_SEND_AREA, std::span(reinterpret_cast<const std::uint8_t*>(&record), sizeof record), 0, {}, 0},
      map));
  const auto mapped = Exchange(socket.get(), map, storage, area.Descriptor());
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Status, wire::STATUS_SUCCESS);
  // A second map on the same connection is refused with ADDRESS_ALREADY_EXISTS, not replaced.
  const auto again = Exchange(socket.get(), map, storage, area.Descriptor());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, wire::STATUS_ADDRESS_ALREADY_EXISTS) << "one area per connection";

  wire::PacketBuffer frames[5]{};
  for (std::size_t i = 0; i < 5; ++i) {
    // Sizes 60 to 64 and distinct seeds make every frame different, so any reordering or mix-up
    // shows in the comparison.
    const auto bytes = serverrig::Frame(60 + i, serverrig::kRemoteAddress, serverrig::kOwnAddress, static_cast<std::uint8_t>(i + 1));
    frames[i].Length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(frames[i].Frame, bytes.data(), bytes.size());
  }
  // Area, inline, then area again: the server must keep this interleaved order even though the
  // frames come from two places.
  ASSERT_TRUE(SendBatch(socket.get(), rig.Handle(), {&frames[0], &frames[1]}, &area));
  ASSERT_TRUE(SendBatch(socket.get(), rig.Handle(), {&frames[2]}, nullptr));
  ASSERT_TRUE(SendBatch(socket.get(), rig.Handle(), {&frames[3], &frames[4]}, &area));
  // Waiting for this answer is what guarantees the three sends have reached the binding.
  const auto version = Exchange(socket.get(), VersionRequest(), storage);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Status, wire::STATUS_SUCCESS);

  std::vector<std::vector<std::uint8_t>> carried;
  const auto sent = rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Send);
  // Three calls, one for each request rather than one for each frame.
  EXPECT_EQ(sent.size(), 3u) << "one injection per request";
  for (const auto& call : sent) carried.insert(carried.end(), call.Frames.begin(), call.Frames.end());
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto& frame : frames) expected.emplace_back(frame.Frame, frame.Frame + frame.Length);
  EXPECT_EQ(carried, expected);
}

TEST(ControlServer, ASendFromAnAreaNeverMappedClosesTheConnection) {
  ServerRig rig;
  const auto socket = RawConnect(rig.socketPath);
  ASSERT_TRUE(socket);
  wire::PacketBatch batch{};
  batch.Adapter = rig.Handle();
  batch.PacketCount = 1;
  wire::RequestView view{wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER,
                         std::span(reinterpret_cast<const std::uint8_t*>(&batch), sizeof batch), 0, {}, 0};
  view.NoAnswer = true;
  // Claims one frame in a send area that this connection never mapped.
  view.AreaFrames = 1;
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(wire::EncodeRequest(view, message));
  ASSERT_EQ(::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  std::vector<std::uint8_t> storage;
  EXPECT_FALSE(Exchange(socket.get(), VersionRequest(), storage)) << "closed without an answer";
  // The connection closes before anything reaches the binding.
  EXPECT_TRUE(rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Send).empty());
}

INSTANTIATE_TEST_SUITE_P(ControlServer, UnansweredSends, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& test) {
                           // Names each instance for where the sends are served.
                           return test.param ? std::string("LentToTheFrameLoop") : std::string("OnTheirThread");
                         });

TEST(ControlServer, AConnectionLentToAStoppedFrameLoopIsServedByItsThreadAgain) {
  ServerRig rig(true);
  const auto socket = RawConnect(rig.socketPath);
  ASSERT_TRUE(socket);
  wire::PacketBuffer frame{};
  const auto bytes = serverrig::Frame(60, serverrig::kRemoteAddress, serverrig::kOwnAddress, 1);
  frame.Length = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(frame.Frame, bytes.data(), bytes.size());
  wire::PacketBatch batch{};
  batch.Adapter = rig.Handle();
  batch.PacketCount = 1;
  const wire::PacketBuffer* buffers[] = {&frame};
  wire::RequestView view{wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER,
                         std::span(reinterpret_cast<const std::uint8_t*>(&batch), sizeof batch), 0, buffers, 0};
  view.NoAnswer = true;
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(wire::EncodeRequest(view, message));
  ASSERT_EQ(::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  // The connection is lent once its first send is served; the loop then stops holding it.
  for (int i = 0; i < 500 && rig.loop->LentCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rig.loop->LentCount(), 1u);
  ASSERT_EQ(rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Send).size(), 1u);
  // Stopping the loop must hand every lent connection back, leaving it holding none.
  rig.loop->Stop();
  EXPECT_EQ(rig.loop->LentCount(), 0u);

  std::vector<std::uint8_t> storage;
  const auto version = Exchange(socket.get(), VersionRequest(), storage);
  ASSERT_TRUE(version) << "the connection's thread answers again";
  EXPECT_EQ(version->Status, wire::STATUS_SUCCESS);
  // The same unanswered send again, now served by the connection's own thread.
  ASSERT_EQ(::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
  const auto again = Exchange(socket.get(), VersionRequest(), storage);
  ASSERT_TRUE(again) << "and serves its sends itself";
  // A second Send call shows the thread handled the send itself, before answering the version
  // request that followed it.
  EXPECT_EQ(rig.plane.CallsOf(drivertest::FakeDataPlane::Kind::Send).size(), 2u);
}

TEST(ControlServer, ReadResponseCarriesTheFramesInline) {
  ServerRig rig;
  const auto socket = RawConnect(rig.socketPath);
  // The three frames that arrive after SetMode(3) are the ones the read must return.
  ASSERT_TRUE(rig.adapter->SetMode(3));
  for (std::size_t size : {60u, 1514u, 200u})
    rig.Arrive(driverapi::PACKET_FLAG_ON_RECEIVE, serverrig::Frame(size, serverrig::kOwnAddress, serverrig::kRemoteAddress));
  driverapi::PacketBatch batch{};
  batch.Adapter = rig.Handle();
  // Room for 8 frames, while only 3 are waiting, so the answer must carry only the 3.
  batch.PacketCount = 8;
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(wire::EncodeRequest(
      {wire::IOCTL_TSRDRV_READ_BATCH, std::span(reinterpret_cast<const std::uint8_t*>(&batch), sizeof batch),
       sizeof batch, {}, 8},
      message));
  ASSERT_EQ(::send(socket.get(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  std::vector<std::uint8_t> storage(wire::kMaxResponseSize);
  const ssize_t received = ::recv(socket.get(), storage.data(), storage.size(), 0);
  // For example, the three buffer headers take 3 * 52 = 156 bytes and the frames 60 + 1514 + 200 =
  // 1774, after a 20-byte part and the batch record.
  EXPECT_EQ(received, static_cast<ssize_t>(20 + sizeof batch + 3 * 52 + 60 + 1514 + 200))
      << "the record, then PacketsDone buffers with their used bytes only";
  std::uint32_t count, done;
  // The 32-bit count at offset 16 and the value 12 bytes into the batch record must both say 3.
  std::memcpy(&count, storage.data() + 16, 4);
  std::memcpy(&done, storage.data() + 20 + 12, 4);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(done, 3u);
}

TEST(ControlServer, StatusGroupsLine) {
  // Text laid out like a process status file: the Groups line is found among others, and its
  // trailing space is tolerated.
  const auto groups = driver::server::ParseStatusGroups("Name:\tx\nUid:\t1\t1\t1\t1\nGroups:\t4 24 27 1001 \nNgid:\t0\n");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<gid_t>{4, 24, 27, 1001}));
  // An empty Groups line gives an empty list, while a missing one gives nothing at all.
  EXPECT_EQ(driver::server::ParseStatusGroups("Groups:\t\n"), std::vector<gid_t>{});
  EXPECT_FALSE(driver::server::ParseStatusGroups("Name:\tx\n"));
}

TEST(ControlServer, AnotherUserIsRefusedWhileRootIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The child drops every supplementary group, so only a group numbered 65534 would let it in.
  if (driver::server::AccessGroup() == gid_t{65534}) GTEST_SKIP() << "group tsrdrv is gid 65534";
  ServerRig rig;
  // Let the other user reach the socket, so that the credential check is what refuses it.
  ASSERT_EQ(::chmod(rig.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(rig.socketPath.c_str(), 0666), 0);
  const std::vector<std::uint8_t> request = VersionRequest();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent's threads may hold locks this copy inherits.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, rig.socketPath.data(), rig.socketPath.size());
    const int socket = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (socket < 0) ::_exit(3);
    // Exit codes: 3 means it could not become the other user, 2 that it could not connect, 1 that
    // the request was answered, and 0 that it was refused.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // A send that fails counts as refused, like a connection that ends unanswered.
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    char answer[64];
    const ssize_t received = ::recv(socket, answer, sizeof answer, 0);
    ::_exit(received > 0 ? 1 : 0);  // 0: the connection ended unanswered
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: served, 2: could not connect, 3: could not become the other user";
  // Refusing one peer must leave the server serving others.
  EXPECT_TRUE(rig.Client()->IsDriverLoaded());
}

}  // namespace
