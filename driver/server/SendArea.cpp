#include "driver/server/SendArea.h"

#include <algorithm>
#include <cstring>

#include "wire/CaptureStamp.h"
#include "wire/SendArea.h"

namespace driver::server {

namespace {

// A frame that took longer than this from its release was held up on the way (a stalled thread, a
// full socket), which says nothing of the path's lag.
constexpr std::uint64_t kLongestLagSampleNs = 2'000'000;
// The lag published for frames in a stream is the least of this many frames': a frame handed back
// that much ahead of its time almost never reaches the wire before it, while the path's usual
// scatter still shortens every delay no more than it did. Each window replaces the last, so the
// figure follows the load.
constexpr int kLagWindow = 64;

}  // namespace

wire::NtStatus SendArea::Map(std::shared_ptr<SharedArea> area, std::uint32_t length) {
  if (area_ != nullptr) return wire::STATUS_ADDRESS_ALREADY_EXISTS;
  const std::size_t slots = wire::SendSlots(length);
  if (area == nullptr || slots == 0 || length > area->Bytes().size()) return wire::STATUS_INVALID_PARAMETER;
  area_ = std::move(area);
  slots_ = slots;
  taken_ = 0;
  viewed_ = 0;
  releasedCount_ = 0;
  busyLeast_ = UINT64_MAX;
  busyCount_ = 0;
  quietCount_ = 0;
  wire::SendTaken(area_->Bytes().data()).store(0, std::memory_order_release);
  wire::SendLag(area_->Bytes().data()).store(0, std::memory_order_relaxed);
  wire::SendQuietLag(area_->Bytes().data()).store(0, std::memory_order_relaxed);
  return wire::STATUS_SUCCESS;
}

bool SendArea::View(std::span<wire::PacketBuffer> headers, std::span<const std::uint8_t*> bytes) {
  const std::size_t count = headers.size();
  if (area_ == nullptr || count > wire::kBatchSlots || bytes.size() != count) return false;
  std::uint8_t* base = area_->Bytes().data();
  constexpr std::size_t header = offsetof(wire::PacketBuffer, Frame);
  std::uint64_t now = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* slot = wire::SendSlot(base, slots_, viewed_ + i);
    std::uint32_t length;
    std::memcpy(&length, slot + offsetof(wire::PacketBuffer, Length), sizeof length);
    auto* into = reinterpret_cast<std::uint8_t*>(&headers[i]);
    std::memcpy(into, slot, header);
    // The length as it was read, not as the copied header may say now.
    length = std::min<std::uint32_t>(length, wire::kMaxFrameSize);
    std::memcpy(into + offsetof(wire::PacketBuffer, Length), &length, sizeof length);
    bytes[i] = slot + header;
    // Read from the copy: what the client writes meanwhile cannot change the figure halfway.
    const std::uint16_t marker = wire::StampMarker(headers[i]);
    if ((marker == wire::kReleaseStampMarker || marker == wire::kQuietReleaseStampMarker) &&
        releasedCount_ < released_.size()) {
      if (now == 0) now = wire::MonotonicNowNs();
      if (const auto at = wire::ReadStamp(headers[i], marker, now))
        released_[releasedCount_++] = {*at, marker == wire::kQuietReleaseStampMarker};
    }
  }
  viewed_ += count;
  return true;
}

void SendArea::NoteLag(bool quiet, std::uint64_t lag) noexcept {
  if (lag > kLongestLagSampleNs) return;
  if (!quiet) {
    busyLeast_ = std::min(busyLeast_, lag);
    if (++busyCount_ < kLagWindow) return;
    wire::SendLag(area_->Bytes().data()).store(busyLeast_, std::memory_order_relaxed);
    busyLeast_ = UINT64_MAX;
    busyCount_ = 0;
    return;
  }
  quiet_[quietCount_++] = lag;
  if (quietCount_ < quiet_.size()) return;
  const auto middle = quiet_.begin() + static_cast<std::ptrdiff_t>(quiet_.size() / 2);
  std::nth_element(quiet_.begin(), middle, quiet_.end());
  wire::SendQuietLag(area_->Bytes().data()).store(*middle, std::memory_order_relaxed);
  quietCount_ = 0;
}

void SendArea::Release() noexcept {
  if (area_ == nullptr || viewed_ == taken_) return;
  if (releasedCount_ != 0) {
    const std::uint64_t now = wire::MonotonicNowNs();
    // Each was read against an earlier time of the same clock: none is after now.
    for (std::size_t i = 0; i < releasedCount_; ++i) NoteLag(released_[i].Quiet, now - released_[i].At);
    releasedCount_ = 0;
  }
  taken_ = viewed_;
  wire::SendTaken(area_->Bytes().data()).store(taken_, std::memory_order_release);
}

}  // namespace driver::server
