// Clients that break the rules or come in too great numbers: none of them holds up another.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "RawClient.h"
#include "ServerRig.h"
#include "wire/Status.h"
#include "driver/server/ControlServer.h"

namespace {

using namespace std::chrono_literals;
using serverrig::ServerRig;

// Pipelines one-frame sends to `adapter` without reading an answer, as fast as the socket takes
// them, up to `count`; the number sent before the daemon stopped taking them.
int Pipeline(int socket, driverapi::AdapterHandle adapter, int count) {
  const std::vector<std::uint8_t> request = rawclient::OneFrameSend(adapter);
  const auto deadline = rawclient::Clock::now() + 2s;
  int sent = 0;
  while (sent < count && rawclient::Clock::now() < deadline) {
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(request.size())) {
      ++sent;
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
    } else {
      break;  // the daemon ended the connection
    }
  }
  return sent;
}

// The attack of issue 13: sends on the adapter one frame at a time, pipelined, no answer read. Each
// answered send holds the adapter's injection order until its frames are out, and its answer used
// to wait for room in the attacker's socket: every other client's send to that adapter waited too.
TEST(ClientLimits, AClientThatDoesNotReadIsDisconnectedAndHoldsUpNoOne) {
  ServerRig rig;
  ASSERT_TRUE(rig.adapter->SetMode(3));
  const auto attacker = rawclient::Connect(rig.socketPath);
  ASSERT_TRUE(attacker);
  Pipeline(attacker.get(), rig.Handle(), 2000);

  // The owner of the adapter relays a frame out, as an emulation does for each one it passes.
  auto owner = std::async(std::launch::async, [&] {
    const auto api = rig.Client();
    const auto frame = serverrig::Frame(60, serverrig::kRemoteAddress, serverrig::kOwnAddress);
    driverapi::PacketBuffer buffer{};
    buffer.Direction = driverapi::PACKET_FLAG_ON_SEND;
    buffer.Length = static_cast<std::uint32_t>(frame.size());
    std::copy(frame.begin(), frame.end(), buffer.Frame);
    driverapi::PacketBatch batch{};
    batch.Adapter = rig.Handle();
    batch.PacketCount = 1;
    batch.Packets[0] = &buffer;
    int sent = 0;
    for (int i = 0; i < 100; ++i) sent += api->SendPacketsToAdapter(batch) ? 1 : 0;
    return sent;
  });
  const bool done = owner.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(done) << "the owner's sends were held up";
  if (!done) rig.server.Stop();  // ends every connection, so the owner's call returns
  const int sent = owner.get();
  if (done) {
    EXPECT_EQ(sent, 100);
  }
  EXPECT_TRUE(rawclient::EndsWithin(attacker.get(), 5s)) << "the attacker was not disconnected";
}

TEST(ClientLimits, OneRequestAtATimeIsServedForever) {
  ServerRig rig;
  ASSERT_TRUE(rig.adapter->SetMode(3));
  const auto client = rawclient::Connect(rig.socketPath);
  ASSERT_TRUE(client);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(rawclient::Ask(client.get(), rawclient::OneFrameSend(rig.Handle()), 5s), wire::STATUS_SUCCESS) << i;
  }
}

TEST(ClientLimits, ConnectionsBeyondTheBoundAreClosedAtOnceUntilOneLeaves) {
  ServerRig rig;
  constexpr std::size_t kBound = 3;
  const std::string path = rig.dir.path() + "/bounded.sock";
  driver::server::ControlServer server(path, rig.device, kBound);
  server.Start();
  std::vector<platform::FileDescriptor> served;
  for (std::size_t i = 0; i < kBound; ++i) {
    served.push_back(rawclient::Connect(path));
    ASSERT_EQ(rawclient::Ask(served.back().get(), rawclient::VersionRequest(), 5s), wire::STATUS_SUCCESS);
  }
  const auto refused = rawclient::Connect(path);
  ASSERT_TRUE(refused) << "the connection is made, then closed";
  EXPECT_TRUE(rawclient::EndsWithin(refused.get(), 5s));
  EXPECT_FALSE(driverapi::TsrApi::Connect(path)->IsDriverLoaded()) << "tsrapi sees a failed open";

  served.pop_back();
  EXPECT_TRUE(serverrig::WaitUntil([&] {
    const auto next = rawclient::Connect(path);
    return next && rawclient::Ask(next.get(), rawclient::VersionRequest(), 5s) == wire::STATUS_SUCCESS;
  })) << "a client that left makes room at once";
  for (const auto& client : served) {
    EXPECT_EQ(rawclient::Ask(client.get(), rawclient::VersionRequest(), 5s), wire::STATUS_SUCCESS);
  }
}

}  // namespace
