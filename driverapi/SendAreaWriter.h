#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "driverapi/Records.h"
#include "platform/FileDescriptor.h"

namespace driverapi {

// The client's side of a connection's send area (wire/SendArea.h): a sealed memfd that the daemon
// maps, into which the frames of unanswered batch sends are written before their request goes.
class SendAreaWriter {
 public:
  static constexpr std::size_t kSlots = 1024;

  SendAreaWriter() = default;
  ~SendAreaWriter();
  SendAreaWriter(const SendAreaWriter&) = delete;
  SendAreaWriter& operator=(const SendAreaWriter&) = delete;

  // False (nothing kept) when the system refuses the memory.
  bool Create();
  // The memfd to pass with IOCTL_TSRDRV_MAP_SEND_AREA, and the length to name in its record.
  int Descriptor() const noexcept { return memfd_.get(); }
  std::uint32_t Length() const noexcept;

  // Writes the frames into the slots after the last ones written, when all of them fit beside the
  // ones the daemon has not taken yet; otherwise writes nothing and says false (the batch then goes
  // inline, after these in the connection's order).
  bool Write(std::span<const PacketBuffer* const> frames) noexcept;
  // What the daemon last published of the lag of released frames, in a stream and after a quiet
  // spell (wire/SendArea.h); 0 before.
  std::uint64_t LagNs() const noexcept;
  std::uint64_t QuietLagNs() const noexcept;

 private:
  platform::FileDescriptor memfd_;
  std::uint8_t* base_ = nullptr;
  std::uint64_t written_ = 0;
};

}  // namespace driverapi
