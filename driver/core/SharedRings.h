#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "wire/Status.h"
#include "wire/Records.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

// Memory a client shares with the daemon, mapped by the binding; stays mapped while the object
// lives. Its bytes may change under the daemon at any time: only the two ring words are read
// from it, and only as bounded numbers.
class SharedArea {
 public:
  virtual ~SharedArea() = default;
  virtual std::span<std::uint8_t> Bytes() noexcept = 0;
};

// The shared-memory rings: up to kMaxAreas areas of one owner, the session that mapped the first.
// While any is mapped, frames taken for user mode go into the rings instead of the adapters'
// queues (wire/PacketRing.h has the layout and the client's side of the protocol).
class SharedRings {
 public:
  static constexpr std::size_t kMaxAreas = 16;
  using Owner = std::uint64_t;  // a session's number; 0 is no one

  // The first area: wire::STATUS_ADDRESS_ALREADY_EXISTS when an owner exists; wire::STATUS_INVALID_PARAMETER
  // when `length` holds no slot, more than the fill count can name, or more than the area has.
  wire::NtStatus MapFirst(Owner owner, std::shared_ptr<SharedArea> area, std::uint32_t length) EXCLUDES(lock_);
  // A further area of the owner: wire::STATUS_ADDRESS_ALREADY_EXISTS for anyone else or beyond
  // kMaxAreas; the length checks as above.
  wire::NtStatus Add(Owner owner, std::shared_ptr<SharedArea> area, std::uint32_t length) EXCLUDES(lock_);
  // The owner's handle closed: every area is let go and the rings are unowned again.
  void Release(Owner owner) noexcept EXCLUDES(lock_);

  // The rings are owned exactly while at least one area is mapped.
  bool Mapped() const noexcept { return owner_.load(std::memory_order_acquire) != 0; }
  // Whether frames of an adapter whose mode `session` set go into the rings: only the owner's.
  // Another client's adapters keep their queues, so that a second client never has its frames
  // taken into rings it cannot read.
  bool TakesFramesOf(std::uint64_t session) const noexcept {
    return session != 0 && session == owner_.load(std::memory_order_acquire);
  }
  std::size_t AreaCount() const EXCLUDES(lock_);

  // Writes the frame, with `adapter` in its first pointer field, into the first ring that has a
  // free slot and is not held by the client. False when every ring is full or held: the frame is
  // lost, as a frame is when the pool runs dry.
  // The slot gets the header fields of `header` (its Length must be the frame's) and the bytes of
  // `frame`, which need not be in a PacketBuffer at all: the frame is copied once, into the slot.
  bool Deliver(wire::AdapterHandle adapter, const wire::PacketBuffer& header, std::span<const std::uint8_t> frame) noexcept
      EXCLUDES(lock_);
  bool Deliver(wire::AdapterHandle adapter, const wire::PacketBuffer& packet) noexcept EXCLUDES(lock_) {
    return Deliver(adapter, packet,
                   std::span<const std::uint8_t>(packet.Frame, std::min<std::size_t>(packet.Length, wire::kMaxFrameSize)));
  }

 private:
  struct Ring {
    std::shared_ptr<SharedArea> Area;
    std::uint8_t* Base = nullptr;
    std::size_t Slots = 0;
  };

  wire::NtStatus Attach(std::size_t index, std::shared_ptr<SharedArea> area, std::uint32_t length) REQUIRES(lock_);
  static bool DeliverInto(Ring& ring, wire::AdapterHandle adapter, std::uint64_t sequence,
                          const wire::PacketBuffer& header, std::span<const std::uint8_t> frame) noexcept;

  mutable platform::Lock lock_;
  std::array<Ring, kMaxAreas> rings_ GUARDED_BY(lock_);
  std::size_t count_ GUARDED_BY(lock_) = 0;
  std::uint64_t sequence_ GUARDED_BY(lock_) = 0;
  // Changed only under lock_; read without it by the frame path.
  std::atomic<Owner> owner_{0};
};

}  // namespace driver
