#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "wire/ControlCodes.h"
#include "wire/Codec.h"
#include "driverapi/Records.h"
#include "platform/FileDescriptor.h"

// A client of the control socket written out by hand, for tests that break the protocol's rules
// (tsrapi keeps them) or must not wait without a bound on a daemon that may be stuck.
namespace rawclient {

using Clock = std::chrono::steady_clock;

// Null (errno set) when the connection cannot be made; a non-blocking connect fails with EAGAIN
// instead of waiting while the daemon's queue of new connections is full.
inline platform::FileDescriptor Connect(const std::string& path, bool nonBlocking = false) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  platform::FileDescriptor socket(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return socket;
}

inline std::vector<std::uint8_t> VersionRequest() {
  std::vector<std::uint8_t> message;
  wire::EncodeRequest({wire::IOCTL_TSRDRV_GET_VERSION, {}, 4, {}, 0}, message);
  return message;
}

// A batch send of one small frame to `adapter`, to the wire.
inline std::vector<std::uint8_t> OneFrameSend(driverapi::AdapterHandle adapter) {
  static driverapi::PacketBuffer frame = [] {
    driverapi::PacketBuffer buffer{};
    buffer.Direction = driverapi::PACKET_FLAG_ON_SEND;
    buffer.Length = 60;
    std::memset(buffer.Frame, 0xFF, 6);  // broadcast, from 02:..., of an unused EtherType
    buffer.Frame[6] = 0x02;
    buffer.Frame[12] = 0x88;
    buffer.Frame[13] = 0xB5;
    return buffer;
  }();
  driverapi::PacketBatch batch{};
  batch.Adapter = adapter;
  batch.PacketCount = 1;
  batch.Packets[0] = &frame;
  const driverapi::PacketBuffer* const buffers[1] = {&frame};
  std::vector<std::uint8_t> message;
  wire::EncodeRequest({wire::IOCTL_TSRDRV_SEND_BATCH_TO_ADAPTER,
                                   std::span(reinterpret_cast<const std::uint8_t*>(&batch),
                                             offsetof(driverapi::PacketBatch, Packets) + sizeof(void*)),
                                   0, std::span(buffers), 0},
                                  message);
  return message;
}

// Sends `request` and waits up to `bound` for its answer: the answer's status, or nothing when the
// connection ended or no answer came.
inline std::optional<std::uint32_t> Ask(int socket, const std::vector<std::uint8_t>& request,
                                        std::chrono::milliseconds bound) {
  if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(request.size()))
    return std::nullopt;
  pollfd readable{socket, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
  std::vector<std::uint8_t> storage(wire::kMaxResponseSize);
  const ssize_t received = ::recv(socket, storage.data(), storage.size(), MSG_DONTWAIT);
  wire::DecodedResponse response;
  if (received <= 0 || wire::DecodeResponse(std::span(storage.data(), static_cast<std::size_t>(received)),
                                                        {}, response) != wire::DecodeStatus::Ok)
    return std::nullopt;
  return response.Status;
}

// Whether the daemon ends the connection within `bound`; answers that arrive meanwhile are read
// and dropped.
inline bool EndsWithin(int socket, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::vector<std::uint8_t> storage(wire::kMaxResponseSize);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{socket, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    const ssize_t received = ::recv(socket, storage.data(), storage.size(), MSG_DONTWAIT);
    if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace rawclient
