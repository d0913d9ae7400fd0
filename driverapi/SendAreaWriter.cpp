#include "driverapi/SendAreaWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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
  platform::FileDescriptor memfd(::memfd_create("tsrapi-send", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  // Sealed against shrinking: the daemon maps it, and a file cut under its mapping would kill it.
  if (!memfd || ::ftruncate(memfd.get(), static_cast<off_t>(kLength)) != 0 ||
      ::fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return false;
  void* base = ::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
  if (base == MAP_FAILED) return false;
  memfd_ = std::move(memfd);
  base_ = static_cast<std::uint8_t*>(base);
  return true;
}

std::uint32_t SendAreaWriter::Length() const noexcept { return static_cast<std::uint32_t>(kLength); }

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
