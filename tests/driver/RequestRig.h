/*
 * Test helpers around the daemon's core. Record builds request byte strings field by field, and
 * FieldAt reads a field back out of a reply. EventFor wraps a test event in a handle that owns its
 * own descriptor. RequestRig wires the parameters, pool, fake data plane, adapter table, filters,
 * frame path and control device together with one open session. It also keeps 200 client buffers
 * whose addresses stand for the pointers a request carries, and offers calls to queue frames and
 * fill buffers.
 */
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FakeDataPlane.h"
#include "driver/core/AdapterTable.h"
#include "driver/core/ControlDevice.h"
#include "driver/core/FramePath.h"
#include "driver/core/PacketPool.h"
#include "driver/core/StaticFilters.h"
#include "driver/core/Verdicts.h"
#include "platform/Event.h"

namespace drivertest {

// A request record built field by field, little-endian.
class Record {
 public:
  // Fields are appended back to back with no padding, so offsets are sums of the earlier sizes: in
  // U64 then U32, the U32 starts at offset 8.
  Record& U32(std::uint32_t value) { return Put(value); }
  Record& U64(std::uint64_t value) { return Put(value); }
  Record& Fill(std::size_t count, std::uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
  // Converts to a copy of the bytes, so a Record can be passed wherever a byte vector is expected.
  operator std::vector<std::uint8_t>() const { return bytes; }

  std::vector<std::uint8_t> bytes;

 private:
  template <typename T>
  Record& Put(T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return *this;
  }
};

// Copies sizeof(T) bytes starting at offset, so the field need not be aligned. offset + sizeof(T)
// must not exceed the vector's size.
template <typename T>
T FieldAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// F_DUPFD_CLOEXEC gives the handle its own descriptor, so the handle and the test's Event can each
// close theirs without affecting the other.
inline driver::EventRef EventFor(const platform::Event& event) {
  return std::make_shared<driver::EventHandle>(platform::FileDescriptor(::fcntl(event.fd(), F_DUPFD_CLOEXEC, 0)));
}

// The daemon's core with a fake binding, one open session and one running adapter.
struct RequestRig {
  static driver::Parameters DefaultParameters() { return {.MTUDecrement = 28, .StartupMode = 0, .PoolSize = 0}; }

  // Restart with 1500 brings the attached eth0 into the running state that the requests act on.
  explicit RequestRig(driver::Parameters values = DefaultParameters()) : parameters(values) {
    driver::AdapterInfo info;
    info.Name = "eth0";
    info.InterfaceIndex = 2;
    info.Address = kOwnAddress;
    adapter = table.Attach(info);
    table.Restart(adapter->Handle(), 1500);
    // buffers is never resized afterwards, so these addresses stay valid for the rig's lifetime.
    for (auto& buffer : buffers) pointers.push_back(&buffer);
  }
  // The members hold references to one another (the table to parameters, pool and plane), so a
  // copy would point into the original.
  RequestRig(const RequestRig&) = delete;
  RequestRig& operator=(const RequestRig&) = delete;

  wire::AdapterHandle Handle() const { return adapter->Handle(); }

  // `packets` of the client buffers stand for the record's pointers.
  driver::RequestResult Call(std::uint32_t code, const std::vector<std::uint8_t>& input,
                             std::vector<std::uint8_t>& output, std::size_t packets = 0,
                             driver::EventRef event = nullptr) {
    driver::RequestArgs args;
    args.Input = input;
    args.Output = output;
    args.Event = std::move(event);
    // Passes the first `packets` buffer addresses, so `packets` must not exceed 200.
    args.Packets = std::span<wire::PacketBuffer* const>(pointers.data(), packets);
    return session.Handle(code, args);
  }
  // For requests that have no output.
  driver::RequestResult Call(std::uint32_t code, const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> none;
    return Call(code, input, none);
  }

  // Queues a frame as the data path delivers it.
  void QueueFrame(const std::vector<std::uint8_t>& frame, std::uint32_t direction = wire::PACKET_FLAG_ON_RECEIVE) {
    // The result is used unchecked, so this needs the pool above its floor. With 64 buffers, at
    // most 59 normal takes succeed.
    wire::PacketBuffer* packet = pool.TakeNormal();
    packet->Direction = direction;
    packet->Length = static_cast<std::uint32_t>(frame.size());
    std::memcpy(packet->Frame, frame.data(), frame.size());
    adapter->Queue().Deliver(packet);
  }

  // A client buffer holding `frame`.
  wire::PacketBuffer& Buffer(std::size_t index, const std::vector<std::uint8_t>& frame, std::uint32_t dot1q = 0) {
    wire::PacketBuffer& buffer = buffers[index];
    buffer.Length = static_cast<std::uint32_t>(frame.size());
    buffer.Dot1q = dot1q;
    // The copy stops at the Frame capacity, but Length keeps the full size of the frame.
    if (!frame.empty()) std::memcpy(buffer.Frame, frame.data(), std::min(frame.size(), sizeof buffer.Frame));
    return buffer;
  }

  // Members are initialized in declaration order, so everything the table, frame path and device
  // refer to is declared above them. adapter is set in the constructor body.
  driver::Parameters parameters;
  driver::PacketPool pool{64};
  FakeDataPlane plane;
  driver::AdapterTable table{parameters, pool, plane};
  driver::StaticFilters filters;
  driver::FramePath path{pool, filters};
  driver::ControlDevice device{pool, table, plane, filters};
  driver::ControlDevice::Session session = device.Open();
  std::shared_ptr<driver::AdapterContext> adapter;
  // 200 client buffers, which is also the largest `packets` Call accepts.
  std::vector<wire::PacketBuffer> buffers = std::vector<wire::PacketBuffer>(200);
  std::vector<wire::PacketBuffer*> pointers;
};

}  // namespace drivertest
