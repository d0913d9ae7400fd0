#include "driver/server/SendArea.h"

#include <algorithm>
#include <cstring>

#include "wire/SendArea.h"

namespace driver::server {

wire::NtStatus SendArea::Map(std::shared_ptr<SharedArea> area, std::uint32_t length) {
  if (area_ != nullptr) return wire::STATUS_ADDRESS_ALREADY_EXISTS;
  const std::size_t slots = wire::SendSlots(length);
  if (area == nullptr || slots == 0 || length > area->Bytes().size()) return wire::STATUS_INVALID_PARAMETER;
  area_ = std::move(area);
  slots_ = slots;
  taken_ = 0;
  viewed_ = 0;
  wire::SendTaken(area_->Bytes().data()).store(0, std::memory_order_release);
  return wire::STATUS_SUCCESS;
}

bool SendArea::View(std::span<wire::PacketBuffer> headers, std::span<const std::uint8_t*> bytes) {
  const std::size_t count = headers.size();
  if (area_ == nullptr || count > wire::kBatchSlots || bytes.size() != count) return false;
  std::uint8_t* base = area_->Bytes().data();
  constexpr std::size_t header = offsetof(wire::PacketBuffer, Frame);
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
  }
  viewed_ += count;
  return true;
}

void SendArea::Release() noexcept {
  if (area_ == nullptr || viewed_ == taken_) return;
  taken_ = viewed_;
  wire::SendTaken(area_->Bytes().data()).store(taken_, std::memory_order_release);
}

}  // namespace driver::server
