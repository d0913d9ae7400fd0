#include "driverapi/SendAreaWriter.h"

#include <sys/mman.h>

#include <cstring>

#include "driverapi/SharedMemory.h"
#include "wire/SendArea.h"

namespace driverapi {

namespace {

constexpr std::size_t kLength = wire::kSendSlotsOffset + SendAreaWriter::kSlots * wire::kSendSlotSize;
static_assert(wire::SendSlots(kLength) == SendAreaWriter::kSlots);

}  // namespace

SendAreaWriter::~SendAreaWriter() {
  if (base_ != nullptr) ::munmap(base_, kLength);
}

bool SendAreaWriter::Create() {
  base_ = CreateSharedMemory("tsrapi-send", kLength, memfd_);
  return base_ != nullptr;
}

std::uint32_t SendAreaWriter::Length() const noexcept { return static_cast<std::uint32_t>(kLength); }

std::uint64_t SendAreaWriter::LagNs() const noexcept {
  return base_ == nullptr ? 0 : wire::SendLag(base_).load(std::memory_order_relaxed);
}

std::uint64_t SendAreaWriter::QuietLagNs() const noexcept {
  return base_ == nullptr ? 0 : wire::SendQuietLag(base_).load(std::memory_order_relaxed);
}

bool SendAreaWriter::Write(std::span<const PacketBuffer* const> frames) noexcept {
  if (base_ == nullptr) return false;
  const std::uint64_t taken = wire::SendTaken(base_).load(std::memory_order_acquire);
  // A count from the daemon that is ahead of what was written, or further behind than the area
  // holds, is no count at all: the frames go inline then.
  const std::uint64_t waiting = written_ - taken;
  if (taken > written_ || waiting > kSlots || frames.size() > kSlots - waiting) return false;
  for (const PacketBuffer* frame : frames) {
    std::memcpy(wire::SendSlot(base_, kSlots, written_++), frame, UsedBytes(*frame));
  }
  return true;
}

}  // namespace driverapi
