#include "engine/Reinjection.h"

#include <cerrno>

namespace engine {

TSendThread::TSendThread(std::string className, driverapi::DriverApi& driver, TErrorSink sink)
    : TSimulatorThread(std::move(className), std::move(sink)),
      driver_(driver),
      queue_(kQueueCapacity),
      buffers_(new PacketBuffer[driverapi::kBatchSlots]) {
  for (int i = 0; i < driverapi::kBatchSlots; ++i) batch_.Packets[i] = &buffers_[i];
}

TSendThread::~TSendThread() { Stop(); }

void TSendThread::Enqueue(AdapterHandle adapter, const PacketBuffer& packet) {
  bool wasEmpty;
  {
    platform::ScopedLock guard(queueLock_);
    wasEmpty = queue_.Empty();
    if (!queue_.Full()) queue_.Enqueue(packet, adapter, TForwardRoute::ByDirection);
  }
  // The thread drains until the queue is empty before it waits again, so it can only be waiting
  // when the queue was empty: only then does it need the signal.
  if (wasEmpty) wake_.Set();
}

void TSendThread::Execute() {
  while (!Terminated()) {
    const int which = platform::WaitAny({&wake_, &StopEvent()});
    if (which == 1) break;
    if (which == platform::kWaitFailed) throw platform::Error(platform::OsErrorText(errno));
    if (which != 0) ENGINE_ASSERT_FAIL("Assertion failure", kUnitAsyncSend);
    while (DrainOnce()) {
    }
  }
}

bool TSendThread::DrainOnce() {
  int n = 0;
  AdapterHandle adapter = 0;
  bool adapterSet = false;
  {
    platform::ScopedLock guard(queueLock_);
    while (!queue_.Empty() && n < kMaxBatch) {
      const TBufferQueueItem& head = queue_.Head();
      if (adapterSet && head.Adapter != adapter) break;
      CopyPacket(buffers_[n], head.Packet);
      adapter = head.Adapter;
      adapterSet = true;
      queue_.Drop();
      ++n;
    }
  }
  if (n == 0) return false;
  batch_.Adapter = adapter;
  batch_.PacketCount = static_cast<std::uint32_t>(n);
  batch_.PacketsDone = 0;
  SendBatch(batch_);
  return true;
}

TSendOutgoing::TSendOutgoing(driverapi::DriverApi& driver, TErrorSink sink)
    : TSendThread("TSendOutgoing", driver, std::move(sink)) {}

void TSendOutgoing::SendBatch(driverapi::PacketBatch& batch) { driver_.SendPacketsToAdapter(batch); }

TSendIncoming::TSendIncoming(driverapi::DriverApi& driver, TErrorSink sink)
    : TSendThread("TSendIncoming", driver, std::move(sink)) {}

void TSendIncoming::SendBatch(driverapi::PacketBatch& batch) { driver_.SendPacketsToMstcp(batch); }

}  // namespace engine
