#pragma once

#include <array>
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

  // The next headers.size() frames, in order, where the client wrote them: each slot's header is
  // copied over headers[i] and bytes[i] points at its frame. The client may write the memory at any
  // time: each slot's length is read once and bounded, and the copied header holds that length, so
  // whatever the memory holds, a frame read within its length stays within its slot. The slots stay
  // the daemon's until Release. The release stamps of the frames that carry one are kept for
  // Release to measure. False when no area is mapped, there are more frames than a batch, or the two
  // spans differ in size.
  bool View(std::span<wire::PacketBuffer> headers, std::span<const std::uint8_t*> bytes);
  // Publishes every frame viewed so far as taken: the client may write those slots again, so
  // nothing may read them after. Called once they are out: the time since each kept release stamp
  // goes into the lag the area publishes.
  void Release() noexcept;

 private:
  // Counts `lag` into the window of its kind, unless it is no measure of it, and publishes the
  // window's figure when it is full.
  void NoteLag(bool quiet, std::uint64_t lag) noexcept;

  std::shared_ptr<SharedArea> area_;
  std::size_t slots_ = 0;
  std::uint64_t taken_ = 0;   // published
  std::uint64_t viewed_ = 0;  // taken_ and the frames viewed since
  struct Released {
    std::uint64_t At = 0;  // monotonic nanoseconds
    bool Quiet = false;
  };
  // The release stamps viewed since the last Release, as many as a batch holds (the first frames of
  // a turn are as good a measure as all of them).
  std::array<Released, wire::kBatchSlots> released_{};
  std::size_t releasedCount_ = 0;
  std::uint64_t busyLeast_ = UINT64_MAX;
  int busyCount_ = 0;
  std::array<std::uint64_t, 15> quiet_{};
  std::size_t quietCount_ = 0;
};

}  // namespace driver::server
