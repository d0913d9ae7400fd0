/*
 * Keeps a singly linked FIFO inside the buffers themselves, storing each next pointer as an
 * integer in DriverReserved[0]. Head, tail and size are the only state, and they change together
 * in PushBack and PopFront.
 */
#include "driver/core/PacketQueue.h"

#include <cstdint>
#include <utility>

namespace driver {

namespace {

wire::PacketBuffer* Next(const wire::PacketBuffer& packet) noexcept {
  return reinterpret_cast<wire::PacketBuffer*>(static_cast<std::uintptr_t>(packet.DriverReserved[0]));
}

void SetNext(wire::PacketBuffer& packet, wire::PacketBuffer* next) noexcept {
  packet.DriverReserved[0] = reinterpret_cast<std::uintptr_t>(next);
}

}  // namespace

PacketQueue::PacketQueue(PacketQueue&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

// Swaps instead of clearing, so `other` ends up holding this queue's former buffers, which its
// owner must still give back.
PacketQueue& PacketQueue::operator=(PacketQueue&& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
  return *this;
}

void PacketQueue::PushBack(wire::PacketBuffer* packet) noexcept {
  // The new tail's link must be null, since PopFront stops at a null next.
  SetNext(*packet, nullptr);
  if (tail_ != nullptr) {
    SetNext(*tail_, packet);
  } else {
    head_ = packet;
  }
  tail_ = packet;
  ++size_;
}

wire::PacketBuffer* PacketQueue::PopFront() noexcept {
  wire::PacketBuffer* packet = head_;
  if (packet == nullptr) return nullptr;
  head_ = Next(*packet);
  // Emptying the queue also clears the tail, so the next PushBack sets the head again.
  if (head_ == nullptr) tail_ = nullptr;
  SetNext(*packet, nullptr);
  --size_;
  return packet;
}

}  // namespace driver
