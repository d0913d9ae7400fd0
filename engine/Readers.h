#pragma once

#include <array>
#include <memory>

#include "engine/Engine.h"
#include "engine/SimulatorThread.h"

namespace engine {

// A reader: takes one adapter's frames out of the normal path and feeds them one at a time to the
// pipeline. It holds 64 frame buffers and one batch request, so reading allocates nothing.
class TFilteringThread : public TSimulatorThread {
 public:
  TFilteringThread(std::string className, TEngine& engine, AdapterHandle adapter);

 protected:
  // Reads batches from `adapter` until the driver has nothing queued or a stop is requested, and
  // gives each frame to `handle` in slot order.
  template <typename Handle>
  void ReadBatches(AdapterHandle adapter, Handle&& handle);
  // Waits for the driver's event or the stop event; false when the stop event ended the wait.
  bool WaitForFrames(platform::Event& driverEvent);

  TEngine& engine_;
  AdapterHandle adapter_;  // the emulated adapter
  std::unique_ptr<PacketBuffer[]> buffers_;
  driverapi::PacketBatch batch_{};
};

// The reader of a single-adapter emulation.
class TNormalThread final : public TFilteringThread {
 public:
  TNormalThread(TEngine& engine, AdapterHandle adapter);
  ~TNormalThread() override { Stop(); }

 protected:
  void Execute() override;
};

// One side of the bridge: reads its own adapter, forwards transit frames out of the other one and
// treats the computer's own traffic on its adapter as a single-adapter emulation does.
class TBridgeThread final : public TFilteringThread {
 public:
  TBridgeThread(TEngine& engine, AdapterHandle own, AdapterHandle other, const std::array<std::uint8_t, 6>& ownMac,
                AdapterHandle emulated);
  ~TBridgeThread() override { Stop(); }

  // What the thread does with one frame read from its own adapter.
  void HandleFrame(PacketBuffer& packet);

 protected:
  void Execute() override;

 private:
  AdapterHandle own_;
  AdapterHandle other_;
  std::array<std::uint8_t, 6> ownMac_;
};

}  // namespace engine
