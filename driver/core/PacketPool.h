#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "wire/Records.h"
#include "platform/Lock.h"
#include "platform/ThreadSafety.h"

namespace driver {

// Every PacketBuffer the data path uses, allocated once at start so no frame ever allocates.
// The pool owns the buffers; a taken buffer is lent until it is given back. It must outlive
// every queue and adapter that holds its buffers.
//
// A normal take leaves a tenth of the pool for the reserve: it succeeds only while at least
// Size() / 10 buffers are not in normal use. A reserve take is for frames that only pass through,
// so that they are not lost when user mode lets its queues fill the pool; reserve buffers are
// never queued.
class PacketPool {
 public:
  // Throws std::bad_alloc when the buffers cannot be allocated.
  explicit PacketPool(std::size_t count);
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // Both takes return a buffer whose 52-byte header is zero except the static filter index (-1)
  // and, for the reserve, the reserve mark; null when none may be taken.
  wire::PacketBuffer* TakeNormal() noexcept EXCLUDES(lock_);
  wire::PacketBuffer* TakeReserve() noexcept EXCLUDES(lock_);
  void GiveBack(wire::PacketBuffer* packet) noexcept EXCLUDES(lock_);

  std::size_t Size() const noexcept { return count_; }
  // Buffers not in normal use (reserve takes do not count), the figure the normal take tests.
  std::size_t NormalFree() const noexcept EXCLUDES(lock_);

 private:
  std::size_t IndexOf(const wire::PacketBuffer& packet) const noexcept;
  wire::PacketBuffer* Take(bool reserve) noexcept EXCLUDES(lock_);

  const std::size_t count_;
  const std::unique_ptr<wire::PacketBuffer[]> buffers_;
  mutable platform::Lock lock_;
  // Room for every buffer is reserved up front, so giving back never allocates.
  std::vector<wire::PacketBuffer*> free_ GUARDED_BY(lock_);
  // Kept apart from the header so a scribbled header cannot unbalance the count.
  std::vector<std::uint8_t> takenFromReserve_ GUARDED_BY(lock_);
  std::size_t inNormalUse_ GUARDED_BY(lock_) = 0;
};

}  // namespace driver
