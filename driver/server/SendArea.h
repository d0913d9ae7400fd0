#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "driver/core/SharedRings.h"
#include "wire/Records.h"
#include "wire/Status.h"

namespace driver::server {

// The daemon's side of a connection's send area (wire/SendArea.h). It belongs to the connection and
// is served by whichever thread serves the connection, one at a time.
class SendArea {
 public:
  // STATUS_ADDRESS_ALREADY_EXISTS for a second area; STATUS_INVALID_PARAMETER for a length that holds
  // fewer slots than a batch, more than the most, or more than the memory has.
  wire::NtStatus Map(std::shared_ptr<SharedArea> area, std::uint32_t length);
  bool Mapped() const noexcept { return area_ != nullptr; }

  // Copies the next buffers.size() frames out, in order, over the buffers' header and frame bytes,
  // and publishes them as taken. The client may write the memory at any time: each slot's length is
  // read once and bounded, so whatever it holds, a copy stays within its slot. False when no area
  // is mapped or there are more buffers than a batch.
  bool Take(std::span<wire::PacketBuffer> buffers);

 private:
  std::shared_ptr<SharedArea> area_;
  std::size_t slots_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace driver::server
