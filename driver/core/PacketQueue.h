#pragma once

#include <cstdint>

#include "wire/Records.h"

namespace driver {

// A FIFO of pool buffers linked through their first pointer field, so queueing never allocates.
// It does not own the buffers and has no lock: its owner gives them back and guards it.
// A buffer leaves the queue with its link field zeroed, so no daemon address reaches a client.
class PacketQueue {
 public:
  PacketQueue() noexcept = default;
  PacketQueue(PacketQueue&& other) noexcept;
  PacketQueue& operator=(PacketQueue&& other) noexcept;
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  void PushBack(wire::PacketBuffer* packet) noexcept;
  // The head, or null when empty.
  wire::PacketBuffer* PopFront() noexcept;
  std::uint32_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }

 private:
  wire::PacketBuffer* head_ = nullptr;
  wire::PacketBuffer* tail_ = nullptr;
  std::uint32_t size_ = 0;
};

}  // namespace driver
