#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "driverapi/DriverApi.h"
#include "engine/BufferQueue.h"
#include "engine/SimulatorThread.h"
#include "platform/Lock.h"

namespace engine {

// A frame on its way to a send queue.
struct TStagedFrame {
  AdapterHandle Adapter;
  PacketBuffer Packet;
};

// Hands frames back to the driver in batches, so the pipeline's threads never wait on it. When
// the driver's sends never wait either, a thread with frames for an idle way may send them itself
// (TDirectClaim), saving the wake-up of this one. One instance per way lives as long as the engine.
class TSendThread : public TSimulatorThread {
 public:
  static constexpr int kQueueCapacity = 10000;
  static constexpr int kMaxBatch = 63;

  TSendThread(std::string className, driverapi::DriverApi& driver, TErrorSink sink);
  ~TSendThread() override;

  // Copies the frame into the send queue; a full queue drops it without counting it anywhere.
  void Enqueue(AdapterHandle adapter, const PacketBuffer& packet);
  // Adds frames staged in release order, taking the queue lock once.
  void EnqueueStaged(const TStagedFrame* frames, int count);
  // While deferred on a thread, the wake-ups that thread causes are held back; FlushWake gives a
  // held-back one. A reader defers them for a batch: one wake per batch, not per frame.
  static void DeferWakes(bool defer) noexcept;
  void FlushWake() noexcept {
    if (wakePending_.exchange(false, std::memory_order_acq_rel)) wake_.Set();
  }

  // The right to hand frames to the driver on the caller's own thread, past the queue and the
  // thread's wake-up. It is given only while nothing of this way waits in the queue or is being
  // sent, and only by a driver whose sends never wait on it; while it is held the thread sends
  // nothing: frames queued meanwhile leave after the holder's. Taken where the frames' release
  // order is settled (inside RateLock); used after.
  class TDirectClaim {
   public:
    TDirectClaim() = default;
    TDirectClaim(TDirectClaim&& other) noexcept
        : sender_(std::exchange(other.sender_, nullptr)), sending_(std::move(other.sending_)) {}
    TDirectClaim& operator=(TDirectClaim&& other) noexcept {
      sender_ = std::exchange(other.sender_, nullptr);
      sending_ = std::move(other.sending_);
      return *this;
    }
    bool Held() const noexcept { return sender_ != nullptr; }
    // Up to kMaxBatch frames per call to the driver, each call one adapter's run of frames; then
    // the claim is given up.
    void Send(TStagedFrame* frames, int count);

   private:
    friend class TSendThread;
    TSendThread* sender_ = nullptr;
    std::unique_lock<std::mutex> sending_;
  };
  TDirectClaim TryClaimDirect();

 protected:
  void Execute() override;
  virtual void SendBatch(driverapi::PacketBatch& batch) = 0;

  driverapi::DriverApi& driver_;

 private:
  // Sends up to 63 frames of one adapter straight from their queue slots, then frees the slots;
  // false when none waited.
  bool DrainOnce();
  // Queues one frame; true when the queue was empty, i.e. the thread may be waiting.
  bool Add(AdapterHandle adapter, const PacketBuffer& packet) REQUIRES(queueLock_);
  void Wake() noexcept;

  // Held by whoever hands this way's frames to the driver: the thread for a drained batch, or a
  // direct claim. Taken before queueLock_.
  std::mutex sending_;
  platform::Lock queueLock_;
  TBufferQueue queue_ GUARDED_BY(queueLock_);
  int inFlight_ GUARDED_BY(queueLock_) = 0;  // the head slots the driver is reading
  platform::Event wake_;
  std::atomic<bool> wakePending_{false};
  driverapi::PacketBatch batch_{};  // touched by this thread only
};

// Frames out on the adapter.
class TSendOutgoing final : public TSendThread {
 public:
  TSendOutgoing(driverapi::DriverApi& driver, TErrorSink sink);
  ~TSendOutgoing() override { Stop(); }

 protected:
  void SendBatch(driverapi::PacketBatch& batch) override;
};

// Frames up to the protocol stack, as if the adapter had just received them.
class TSendIncoming final : public TSendThread {
 public:
  TSendIncoming(driverapi::DriverApi& driver, TErrorSink sink);
  ~TSendIncoming() override { Stop(); }

 protected:
  void SendBatch(driverapi::PacketBatch& batch) override;
};

}  // namespace engine
