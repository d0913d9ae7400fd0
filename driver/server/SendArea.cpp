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
// The lag published is the least of this many frames': a frame handed back that much ahead of its
// time almost never reaches the daemon before it, while the path's usual scatter still shortens
// every delay no more than it did. Each window replaces the last, so the figure follows the load.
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
  windowLeast_ = UINT64_MAX;
  windowCount_ = 0;
  wire::SendTaken(area_->Bytes().data()).store(0, std::memory_order_release);
  wire::SendLag(area_->Bytes().data()).store(0, std::memory_order_relaxed);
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
    if (wire::CarriesStamp(headers[i], wire::kReleaseStampMarker)) {
      if (now == 0) now = wire::MonotonicNowNs();
      NoteRelease(headers[i], now);
    }
  }
  viewed_ += count;
  return true;
}

void SendArea::NoteRelease(const wire::PacketBuffer& header, std::uint64_t now) noexcept {
  const auto released = wire::ReadStamp(header, wire::kReleaseStampMarker, now);
  if (!released || now - *released > kLongestLagSampleNs) return;
  windowLeast_ = std::min(windowLeast_, now - *released);
  if (++windowCount_ < kLagWindow) return;
  wire::SendLag(area_->Bytes().data()).store(windowLeast_, std::memory_order_relaxed);
  windowLeast_ = UINT64_MAX;
  windowCount_ = 0;
}

void SendArea::Release() noexcept {
  if (area_ == nullptr || viewed_ == taken_) return;
  taken_ = viewed_;
  wire::SendTaken(area_->Bytes().data()).store(taken_, std::memory_order_release);
}

}  // namespace driver::server
