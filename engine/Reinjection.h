#pragma once

#include <atomic>
#include <memory>

#include "driverapi/DriverApi.h"
#include "engine/BufferQueue.h"
#include "engine/SimulatorThread.h"
#include "platform/Lock.h"

namespace engine {

// Hands frames back to the driver in batches, so the pipeline's threads never wait on it. One
// instance per way lives as long as the engine.
class TSendThread : public TSimulatorThread {
 public:
  static constexpr int kQueueCapacity = 10000;
  static constexpr int kMaxBatch = 63;

  TSendThread(std::string className, driverapi::DriverApi& driver, TErrorSink sink);
  ~TSendThread() override;

  // Copies the frame into the send queue; a full queue drops it without counting it anywhere.
  void Enqueue(AdapterHandle adapter, const PacketBuffer& packet);

 protected:
  void Execute() override;
  virtual void SendBatch(driverapi::PacketBatch& batch) = 0;

  driverapi::DriverApi& driver_;

 private:
  // Moves up to 63 frames of one adapter into the batch and sends them; false when none waited.
  bool DrainOnce();

  platform::Lock queueLock_;
  TBufferQueue queue_ GUARDED_BY(queueLock_);
  platform::Event wake_;
  std::unique_ptr<PacketBuffer[]> buffers_;  // touched by this thread only
  driverapi::PacketBatch batch_{};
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
