// Any client that may connect can send any bytes: they reach the request decoder, and whatever
// decodes reaches the control device's handlers with any code.
#include <sys/eventfd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/core/AdapterTable.h"
#include "driver/core/ControlDevice.h"
#include "driver/core/FramePath.h"
#include "driver/core/PacketPool.h"
#include "driver/core/StaticFilters.h"
#include "driver/core/Verdicts.h"
#include "driver/server/RequestServer.h"
#include "tests/driver/FakeDataPlane.h"
#include "wire/Codec.h"

namespace {


void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The daemon's core with one attached, running adapter and one open session.
struct Core {
  Core() {
    driver::AdapterInfo info;
    info.Name = "eth0";
    info.Address = {0x02, 0, 0, 0, 0, 0x01};
    adapter = table.Attach(info);
    table.Restart(adapter->Handle(), 1500);
  }

  // A frame waiting, so that reads find something.
  void QueueFrame(std::uint8_t seed) {
    wire::PacketBuffer* packet = pool.TakeNormal();
    if (packet == nullptr) return;
    packet->Direction = wire::PACKET_FLAG_ON_RECEIVE;
    packet->Length = 60u + seed;
    std::memset(packet->Frame, seed, packet->Length);
    adapter->Queue().Deliver(packet);
  }

  driver::Parameters parameters{.MTUDecrement = 28, .StartupMode = 0, .PoolSize = 0};
  driver::PacketPool pool{64};
  drivertest::FakeDataPlane plane;
  driver::AdapterTable table{parameters, pool, plane};
  driver::StaticFilters filters;
  driver::ControlDevice device{pool, table, plane, filters};
  driver::ControlDevice::Session session = device.Open();
  std::shared_ptr<driver::AdapterContext> adapter;
};

Core& TheCore() {
  static Core core;
  return core;
}

driver::EventRef MaybeEvent(std::uint8_t selector) {
  if ((selector & 1) == 0) return nullptr;
  return std::make_shared<driver::EventHandle>(platform::FileDescriptor(::eventfd(0, EFD_CLOEXEC)));
}

// The bytes as a whole message, as the server receives it.
void ThroughTheServer(Core& core, const std::uint8_t* data, std::size_t size, std::uint8_t selector) {
  driver::server::ReceivedMessage message;
  message.Bytes = std::span(data, size);
  message.Truncated = (selector & 2) != 0;
  message.Event = MaybeEvent(selector);
  std::vector<std::uint8_t> response;
  if (driver::server::ServeRequest(core.session, message, response) == driver::server::Served::Close) return;
  Check(response.size() >= wire::kResponseHeaderSize && response.size() <= wire::kMaxResponseSize);
  std::vector<wire::PacketBuffer> slots(wire::kMaxBuffers);
  std::vector<wire::PacketBuffer*> pointers;
  for (auto& slot : slots) pointers.push_back(&slot);
  wire::DecodedResponse decoded;
  Check(wire::DecodeResponse(response, pointers, decoded) == wire::DecodeStatus::Ok);
}

// The bytes as a code, an output capacity and a record with buffers, straight into the session:
// the handlers must stand records the decoder would let through.
void IntoTheSession(Core& core, const std::uint8_t* data, std::size_t size, std::uint8_t selector) {
  if (size < 8) return;
  std::uint32_t code;
  std::uint16_t capacity;
  std::memcpy(&code, data, sizeof code);
  std::memcpy(&capacity, data + 4, sizeof capacity);
  // Small codes stand for the served ones, so that the fuzzer reaches them without guessing.
  if (code < 0x100) code = 0x830020C0 + 4 * (code % 0x28);
  const std::size_t buffers = data[6] % (wire::kMaxBuffers + 1);
  const std::span<const std::uint8_t> input(data + 8, size - 8);

  std::vector<std::uint8_t> output(capacity % 16384);
  std::vector<wire::PacketBuffer> packets(buffers);
  std::vector<wire::PacketBuffer*> pointers;
  for (std::size_t i = 0; i < buffers; ++i) {
    packets[i].Length = static_cast<std::uint32_t>((data[7] * (i + 1)) % 1600);
    pointers.push_back(&packets[i]);
  }
  driver::RequestArgs args;
  args.Input = input;
  args.Output = output;
  args.Event = MaybeEvent(selector >> 2);
  args.Packets = pointers;
  const driver::RequestResult result = core.session.Handle(code, args);
  Check(result.BytesReturned <= output.size());
  Check(result.Status == wire::STATUS_SUCCESS || result.BytesReturned == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Core& core = TheCore();
  const std::uint8_t selector = size != 0 ? data[size - 1] : 0;
  core.QueueFrame(selector);
  ThroughTheServer(core, data, size, selector);
  IntoTheSession(core, data, size, selector);
  // Whatever the requests did, the next run starts with an empty queue, a pool that is whole and
  // an empty filter table.
  core.adapter->Queue().Flush();
  core.filters.Reset();
  Check(core.pool.NormalFree() == core.pool.Size());
  return 0;
}
