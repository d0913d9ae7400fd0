#pragma once

#include <cstdint>
#include <span>

#include "driver/core/Modes.h"

namespace driver {

class AdapterContext;
class PacketPool;
class SharedRings;
class StaticClassifier;

enum class FrameAction {
  Pass,     // the binding lets the original frame go on unchanged
  Consume,  // the binding drops the original: it was refused, dropped, or taken for user mode
};

struct FrameOutcome {
  FrameAction Action = FrameAction::Pass;
  // The decision; Drop also stands for a frame refused before any decision (adapter not running,
  // over 1514 bytes, no buffer left).
  Verdict Decision = Verdict::Pass;
  bool Queued = false;  // a copy went to the adapter's queue
};

// The daemon's handling of one intercepted frame. The binding calls it for every frame its hooks
// catch, one complete Ethernet frame at a time, and does what the outcome says with the original.
// May be called on several threads at once; never allocates, blocks only on short locks.
//
// Mode 0 costs one atomic read. Otherwise the frame is copied once into a pool buffer (normal,
// else reserve), decided, and either given back or queued; a reserve buffer is never queued, so a
// frame to be taken for user mode is lost when only the reserve is left.
class FramePath {
 public:
  // With rings, frames taken for user mode go into them while any is mapped and the rings' owner
  // set the adapter's mode; else into the adapter's queue.
  FramePath(PacketPool& pool, StaticClassifier& filters, SharedRings* rings = nullptr) noexcept
      : pool_(pool), filters_(filters), rings_(rings) {}

  // A frame the host sends out through the adapter. `capturedNs` is when the binding took it from
  // the kernel (CLOCK_MONOTONIC nanoseconds, 0 when unknown); a copy for user mode carries it.
  FrameOutcome ProcessOutgoing(AdapterContext& adapter, std::span<const std::uint8_t> frame, std::uint32_t dot1q,
                               std::uint64_t capturedNs = 0) noexcept;
  // A frame the adapter received. `loopback` marks a frame the adapter looped back from its own
  // sending; such frames are left alone unless MODE_RECV_LOOPBACK is set.
  FrameOutcome ProcessIncoming(AdapterContext& adapter, std::span<const std::uint8_t> frame, std::uint32_t dot1q,
                               bool loopback = false, std::uint64_t capturedNs = 0) noexcept;

 private:
  FrameOutcome Process(AdapterContext& adapter, std::uint32_t mode, std::uint32_t direction,
                       std::span<const std::uint8_t> frame, std::uint32_t dot1q, std::uint64_t capturedNs) noexcept;

  PacketPool& pool_;
  StaticClassifier& filters_;
  SharedRings* rings_;
};

}  // namespace driver
